import { defaultSettings, type Settings } from "../core/settings";
import type { ModelRecord } from "../core/types";
import {
  ModelRouter,
  NO_MODELS_LOADED,
  NO_MODEL_SELECTED,
  NO_NVIDIA_MODELS,
  NO_TOOL_CALLING_MODEL,
  NO_USABLE_MODEL,
  NVIDIA_AUTO_NEEDS_ACCESS,
  effectiveSettings,
  routeFailureText,
  routeScore,
  selectModel,
  toolCallingHint,
  type ModelSource,
} from "./router";

const NOW = 1_800_000_000_000;
const FREE = { prompt: "0", completion: "0" };
const PAID = { prompt: "0.000001", completion: "0.000002" };

function model(id: string, patch: Partial<ModelRecord> = {}): ModelRecord {
  return {
    id,
    name: id.split("/")[1] ?? id,
    provider: "openrouter",
    family: "",
    description: "",
    context: 131072,
    capabilities: ["tools"],
    pricing: FREE,
    verifiedAt: NOW,
    access: "free",
    ...patch,
  };
}

function nvidia(id: string, patch: Partial<ModelRecord> = {}): ModelRecord {
  return model(id, { provider: "nvidia", pricing: {}, access: "developer", ...patch });
}

function settings(patch: Partial<Settings> = {}): Settings {
  return { ...defaultSettings, ...patch };
}

function route(records: ModelRecord[], patch: Partial<Settings>, task = "Fix the typo", needsTools = true) {
  return ModelRouter(records, settings(patch), task, needsTools, NOW);
}

function failure(records: ModelRecord[], patch: Partial<Settings>, task = "Fix the typo", needsTools = true): string {
  try {
    route(records, patch, task, needsTools);
  } catch (error) {
    return (error as Error).message;
  }
  throw new Error("the router chose a model");
}

const reasoningLarge = model("deepseek/deepseek-r1", { capabilities: ["tools", "reasoning"], context: 131072 });
const plainSmall = model("microsoft/phi-4", { capabilities: ["tools"], context: 16384 });

describe("score", () => {
  test.each([
    ["complex, reasoning, 131072", reasoningLarge, [], true, 12],
    ["complex, no reasoning, 16384", plainSmall, [], true, 0.5],
    ["simple, reasoning, 131072", reasoningLarge, [], false, -4],
    ["simple, no reasoning, 16384", plainSmall, [], false, -0.5],
    ["first preferred", plainSmall, ["openrouter:microsoft/phi-4"], false, 99.5],
    ["second preferred", plainSmall, ["x:y", "openrouter:microsoft/phi-4"], false, 98.5],
    ["context capped at 8 units", model("google/gemma-3", { context: 1_000_000, capabilities: [] }), [], true, 8],
    ["preferred at position 150 counts nothing, never less", plainSmall, [...Array(150).fill("x:y"), "openrouter:microsoft/phi-4"], false, -0.5],
  ])("%s", (_name, record, preferred, complex, score) => {
    expect(routeScore(record, preferred as string[], complex)).toBeCloseTo(score);
  });

  test("a complex task prefers reasoning and a large context, a simple one the smaller context", () => {
    expect(route([plainSmall, reasoningLarge], {}, "Refactor the parser").model).toBe(reasoningLarge);
    expect(route([reasoningLarge, plainSmall], {}, "Rename a variable").model).toBe(plainSmall);
    expect(route([plainSmall, reasoningLarge], {}, "Look at the full-stack login").model).toBe(reasoningLarge);
    expect(route([plainSmall, reasoningLarge], {}, "full\nstack").model).toBe(plainSmall);
    expect(route([plainSmall, reasoningLarge], {}, "FULL🙂STACK").model).toBe(reasoningLarge);
  });

  test("among preferred models the terms still count: the second preferred with reasoning wins a complex task", () => {
    const first = "openrouter:microsoft/phi-4";
    const second = "openrouter:deepseek/deepseek-r1";
    expect(route([plainSmall, reasoningLarge], { preferred: [first, second] }, "Review this").model).toBe(reasoningLarge);
  });

  test("a preferred model far down a long list still never ranks below an unpreferred one", () => {
    const far = model("openai/gpt-oss-20b", { context: 16384 });
    const other = model("google/gemma-3-27b-it", { context: 131072 });
    const preferred = [...Array.from({ length: 150 }, (_, index) => `openrouter:gone/m-${index}`), "openrouter:openai/gpt-oss-20b"];
    expect(route([other, far], { preferred }).model).toBe(far);
  });

  test("equal scores go by id, and equal ids keep the loaded order", () => {
    const b = model("openai/gpt-b");
    const a = model("openai/gpt-a");
    expect(route([b, a], {}).model).toBe(a);
    const first = model("openai/gpt-a");
    const again = nvidia("openai/gpt-a");
    expect(route([first, again], { nvidiaDeveloperAccess: true }).model).toBe(first);
  });
});

describe("modes and the free-only lock", () => {
  const paid = model("openai/gpt-4o", { pricing: PAID, access: "paid" });
  const free = model("openai/gpt-oss-20b", { context: 1_000_000 });

  test("Free Auto with the lock switched off still routes only to verified free models", () => {
    const choice = route([paid, free], { freeOnly: false, preferred: ["openrouter:openai/gpt-4o"] });
    expect(choice.model).toBe(free);
    expect(failure([paid], { freeOnly: false })).toBe("gpt-4o is not verified as free, and the free-only lock is on.");
  });

  test("manual routing follows the lock as set: a paid choice is refused while it is on and picked once it is off", () => {
    expect(failure([paid, free], { routing: "manual", model: "openrouter:openai/gpt-4o" })).toBe(
      "gpt-4o is not verified as free, and the free-only lock is on.",
    );
    expect(route([paid, free], { routing: "manual", model: "openrouter:openai/gpt-4o", freeOnly: false }).model).toBe(paid);
  });

  test("with the lock on no preference, favourite or claim gets a paid record through", () => {
    const priced = model("openai/gpt-5", { pricing: { prompt: "0", completion: "0.1" }, access: "paid" });
    const mislabelled = model("openai/gpt-4.1", { pricing: FREE, access: "paid" });
    const prefs = { preferred: ["openrouter:openai/gpt-5", "openrouter:openai/gpt-4.1"], favorites: ["openrouter:openai/gpt-5"] };
    for (const routing of ["free-auto", "manual"] as const) {
      expect(route([priced, mislabelled, free], { ...prefs, routing, model: "openrouter:openai/gpt-oss-20b" }).model).toBe(free);
    }
    expect(failure([mislabelled], { routing: "manual", model: "openrouter:openai/gpt-4.1" })).toBe(
      "gpt-4.1 is not verified as free, and the free-only lock is on.",
    );
    expect(() => route([priced, mislabelled], { routing: "nvidia-auto", nvidiaDeveloperAccess: true })).toThrow();
  });

  test("NVIDIA records need confirmed developer access in every mode", () => {
    const nemotron = nvidia("nvidia/nemotron-super");
    expect(failure([nemotron], {})).toBe(
      "nemotron-super is hosted by NVIDIA. Confirm NVIDIA developer access in Settings → Providers to use it.",
    );
    expect(route([free, nemotron], { routing: "nvidia-auto", nvidiaDeveloperAccess: true }).model).toBe(nemotron);
    expect(route([nemotron], { nvidiaDeveloperAccess: true }).model).toBe(nemotron);
  });

  test("tools are required only when asked for", () => {
    const chatOnly = model("google/gemma-3-27b-it", { capabilities: [] });
    expect(route([chatOnly], {}, "Hello", false).model).toBe(chatOnly);
    expect(failure([chatOnly], {})).toBe(NO_TOOL_CALLING_MODEL);
  });

  test("the reason names the mode, provider and task kind; an unknown mode routes as Free Auto", () => {
    expect(route([free], { routing: "turbo" as Settings["routing"] }, "Debug the crash").reason).toBe(
      "free-auto: eligible openrouter model with tool calling; reasoning and context and saved preferences considered. Pricing is checked again natively before sending.",
    );
    expect(route([free], { routing: "manual", model: "openrouter:openai/gpt-oss-20b" }, "Hi", false).reason).toBe(
      "manual: eligible openrouter model; efficient context and saved preferences considered. Pricing is checked again natively before sending.",
    );
  });

  test("a record read more than five minutes ago, or stamped more than five seconds ahead, is out of date", () => {
    const stale = model("openai/gpt-oss-20b", { verifiedAt: NOW - 301_000 });
    const ahead = model("openai/gpt-oss-20b", { verifiedAt: NOW + 5_001 });
    const sentence = "The catalog entry for gpt-oss-20b is out of date. Refresh the model library.";
    expect(failure([stale], {})).toBe(sentence);
    expect(failure([ahead], {})).toBe(sentence);
    expect(route([model("openai/gpt-oss-20b", { verifiedAt: NOW - 300_000 })], {}).model.id).toBe("openai/gpt-oss-20b");
  });
});

describe("failure text", () => {
  const free = model("openai/gpt-oss-20b");
  const chatOnly = model("google/gemma-3-27b-it", { capabilities: [] });
  const locked = nvidia("nvidia/nemotron-nano");

  test.each([
    ["nothing loaded", [], {}, NO_MODELS_LOADED],
    ["manual without a choice", [free], { routing: "manual" }, NO_MODEL_SELECTED],
    [
      "manual choice not loaded",
      [free],
      { routing: "manual", model: "openrouter:gone/model" },
      "The selected model (openrouter:gone/model) is not in the current catalog. Refresh the model library or choose another model.",
    ],
    [
      "manual choice without tools",
      [chatOnly],
      { routing: "manual", model: "openrouter:google/gemma-3-27b-it" },
      `gemma-3-27b-it does not support tool calling. ${toolCallingHint}`,
    ],
    ["NVIDIA Auto without access", [free, locked], { routing: "nvidia-auto" }, NVIDIA_AUTO_NEEDS_ACCESS],
    ["NVIDIA Auto with access and no NVIDIA records", [free], { routing: "nvidia-auto", nvidiaDeveloperAccess: true }, NO_NVIDIA_MODELS],
    ["eligible models without tool calling", [chatOnly, locked], {}, NO_TOOL_CALLING_MODEL],
    [
      "one reason shared by everything loaded",
      [locked],
      {},
      "nemotron-nano is hosted by NVIDIA. Confirm NVIDIA developer access in Settings → Providers to use it.",
    ],
    ["several different reasons", [locked, model("openai/gpt-4o", { pricing: PAID, access: "paid" })], {}, NO_USABLE_MODEL],
  ])("%s", (_name, records, patch, text) => {
    const current = settings(patch as Partial<Settings>);
    expect(routeFailureText(records as ModelRecord[], current, effectiveSettings(current), true, NOW)).toBe(text);
    expect(failure(records as ModelRecord[], patch as Partial<Settings>)).toBe(text);
  });
});

describe("selectModel", () => {
  function source(models: ModelRecord[], fresh: ModelRecord[]) {
    const state = {
      models,
      settings: settings(),
      refreshModels: vi.fn(async (keepOnFailure?: boolean) => {
        expect(keepOnFailure).toBeUndefined();
        state.models = fresh;
      }),
    };
    return { state, store: { getState: () => state } satisfies ModelSource };
  }

  test("a catalogue older than four minutes is read again before routing", async () => {
    const old = model("openai/gpt-oss-20b", { verifiedAt: NOW - 240_001 });
    const renewed = model("openai/gpt-oss-20b");
    const { state, store } = source([old], [renewed]);
    await expect(selectModel("Fix it", true, store, () => NOW)).resolves.toMatchObject({ model: renewed });
    expect(state.refreshModels).toHaveBeenCalledTimes(1);
  });

  test("a fresh catalogue routes at once, and a failure rejects with the sentence", async () => {
    const { state, store } = source([model("google/gemma-3-27b-it", { capabilities: [] })], []);
    await expect(selectModel("Fix it", true, store, () => NOW)).rejects.toThrow(NO_TOOL_CALLING_MODEL);
    expect(state.refreshModels).not.toHaveBeenCalled();
  });
});
