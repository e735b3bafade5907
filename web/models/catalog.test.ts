import { eligibilityReason, familyOf, isVerifiedFree, libraryModels, priceValue } from "./catalog";
import { defaultSettings } from "../core/settings";
import type { ModelRecord } from "../core/types";
import vectors from "../../tests/model-vectors.json";

// The table the native catalogue tests read too.
describe("shared catalogue vectors", () => {
  test.each(vectors.families.map((c) => [c.id, c.family ?? undefined] as const))("familyOf(%j) is %s", (id, family) => {
    expect(familyOf(id)).toBe(family);
  });

  function access(pricing: unknown): string {
    if (isVerifiedFree(pricing)) return "free";
    const price = pricing !== null && typeof pricing === "object" && !Array.isArray(pricing) ? (pricing as Record<string, unknown>) : {};
    return priceValue(price.prompt) !== undefined && priceValue(price.completion) !== undefined ? "paid" : "unknown";
  }

  test.each(vectors.pricing.map((c) => [c.name, c.pricing, c.access] as const))("%s: %j is %s", (_name, pricing, expected) => {
    expect(access(pricing)).toBe(expected);
  });
});

test.each([
  ["Meta-Llama/Llama-3.3-70B-Instruct", "Meta Llama"],
  ["nvidia/llama-3.1-nemotron-70b-instruct", "NVIDIA Nemotron"],
  ["nvidia/llama-3.1-70b-instruct", undefined],
  ["nvidia/llama-3.2-nv-embedqa-1b", undefined],
  ["meta/llama-guard-4-12b", undefined],
  ["google/gemma-3-27b-it", "Gemma"],
  ["openai/gpt-oss-120b", "GPT"],
  ["openai/o3", undefined],
  ["deepseek-ai/deepseek-r1", "DeepSeek"],
  ["moonshotai/kimi-k2", "Kimi"],
  ["microsoft/phi-4", "Microsoft"],
  ["gpt-4o", undefined],
  ["qwen/qwen3-32b", undefined],
])("familyOf(%s) is %s", (id, family) => {
  expect(familyOf(id)).toBe(family);
});

test.each([
  [{ prompt: "0", completion: "0", request: "0", image: "0", currency: "USD" }, true],
  [{ prompt: 0, completion: "-0", discount: 0.5 }, true],
  [{ prompt: "0", completion: "0.000001" }, false],
  [{ prompt: "0" }, false],
  [{ prompt: "0", completion: null }, false],
  [{ prompt: " 0", completion: "0" }, false],
  [{ prompt: "0e5", completion: "0" }, true],
  [[], false],
  [null, false],
])("isVerifiedFree(%j) is %s", (pricing, free) => {
  expect(isVerifiedFree(pricing)).toBe(free);
});

test.each([
  ["0", 0],
  ["1.5e-6", 1.5e-6],
  [".5", 0.5],
  ["Infinity", undefined],
  ["1e-400", Number.MIN_VALUE],
  ["-0.0e7", 0],
  ["-1", undefined],
  [true, undefined],
])("priceValue(%j) is %s", (member, value) => {
  expect(priceValue(member)).toBe(value);
});

function model(patch: Partial<ModelRecord>): ModelRecord {
  return {
    id: "openai/gpt-oss-20b",
    name: "GPT OSS",
    provider: "openrouter",
    family: "GPT",
    description: "Open weights",
    context: 131072,
    capabilities: ["tools", "reasoning"],
    pricing: { prompt: "0", completion: "0" },
    verifiedAt: 1_000_000,
    access: "free",
    ...patch,
  };
}

test("eligibility gives the first reason that applies", () => {
  const now = 1_000_000;
  expect(eligibilityReason(model({}), defaultSettings, now)).toBeUndefined();
  expect(eligibilityReason(model({}), defaultSettings, now + 300_001)).toBe(
    "The catalog entry for GPT OSS is out of date. Refresh the model library.",
  );
  expect(eligibilityReason(model({ pricing: { prompt: "1", completion: "1" }, access: "paid" }), defaultSettings, now)).toBe(
    "GPT OSS is not verified as free, and the free-only lock is on.",
  );
  expect(eligibilityReason(model({ provider: "nvidia", access: "developer" }), defaultSettings, now)).toBe(
    "GPT OSS is hosted by NVIDIA. Confirm NVIDIA developer access in Settings → Providers to use it.",
  );
});

test("the library list keeps supported, eligible models whose text holds the query, in order", () => {
  const records = [
    model({ id: "openai/gpt-oss-20b", name: "GPT OSS 20B", verifiedAt: 1 }),
    model({ id: "qwen/qwen3", name: "Qwen" }),
    model({ id: "deepseek/deepseek-chat", name: "DeepSeek Chat", pricing: { prompt: "1", completion: "1" }, access: "paid" }),
    model({ id: "moonshotai/kimi-k2", name: "Kimi K2", capabilities: ["vision"] }),
  ];
  expect(libraryModels(records, defaultSettings).map((entry) => entry.name)).toEqual(["GPT OSS 20B", "Kimi K2"]);
  expect(libraryModels(records, { ...defaultSettings, freeOnly: false }).map((entry) => entry.name)).toEqual([
    "GPT OSS 20B",
    "DeepSeek Chat",
    "Kimi K2",
  ]);
  expect(libraryModels(records, defaultSettings, "  VISION ").map((entry) => entry.name)).toEqual(["Kimi K2"]);
});
