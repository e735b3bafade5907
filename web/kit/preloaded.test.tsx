import { act, render, screen } from "@testing-library/react";
import { Suspense, useState } from "react";
import { preloaded } from "./preloaded";

function Counter({ label }: { label: string }) {
  const [count, setCount] = useState(0);
  return (
    <button type="button" onClick={() => setCount(count + 1)}>
      {label} {count}
    </button>
  );
}

function shown(piece: ReturnType<typeof preloaded<{ label: string }>>, label: string) {
  return (
    <Suspense fallback={<p>loading</p>}>
      <piece.Component label={label} />
    </Suspense>
  );
}

describe("a piece loaded ahead", () => {
  test("renders in the update that first shows it, its fallback never shown", async () => {
    const load = vi.fn(async () => ({ default: Counter }));
    const piece = preloaded(load);
    await piece.load();
    render(shown(piece, "ahead"));
    expect(screen.queryByText("loading")).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "ahead 0" })).toBeInTheDocument();
    await piece.load();
    expect(load).toHaveBeenCalledTimes(1);
  });

  test("not loaded yet, it waits for its chunk once and keeps its state when shown again", async () => {
    let arrive: (module: { default: typeof Counter }) => void = () => {};
    const load = vi.fn(() => new Promise<{ default: typeof Counter }>((resolve) => (arrive = resolve)));
    const piece = preloaded(load);
    const { rerender } = render(shown(piece, "late"));
    expect(screen.getByText("loading")).toBeInTheDocument();
    await act(async () => arrive({ default: Counter }));
    const button = await screen.findByRole("button", { name: "late 0" });
    act(() => button.click());
    rerender(shown(piece, "later"));
    expect(screen.getByRole("button", { name: "later 1" })).toBeInTheDocument();
    expect(load).toHaveBeenCalledTimes(1);
  });
});
