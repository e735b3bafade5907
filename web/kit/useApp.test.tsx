import { act, render, screen } from "@testing-library/react";
import { AppStoreProvider, useApp, useAppPick, useAppStore } from "./useApp";
import { testStore } from "./testing";

function PageName({ label }: { label: string }) {
  const page = useApp((state) => state.page);
  const { busy } = useAppPick("busy");
  const store = useAppStore();
  return (
    <button type="button" onClick={() => store.getState().set({ page: "models" })}>
      {`${label}: ${page}${busy ? ", busy" : ""}`}
    </button>
  );
}

test("each component reads and changes the store its provider hands down, and no other", () => {
  const first = testStore({ page: "chat" });
  const second = testStore({ page: "settings" });
  render(
    <>
      <AppStoreProvider store={first}>
        <PageName label="first" />
      </AppStoreProvider>
      <AppStoreProvider store={second}>
        <PageName label="second" />
      </AppStoreProvider>
    </>,
  );
  expect(screen.getByRole("button", { name: "first: chat" })).toBeInTheDocument();
  expect(screen.getByRole("button", { name: "second: settings" })).toBeInTheDocument();

  act(() => first.setState({ busy: true }));
  expect(screen.getByRole("button", { name: "first: chat, busy" })).toBeInTheDocument();
  expect(screen.getByRole("button", { name: "second: settings" })).toBeInTheDocument();

  act(() => screen.getByRole("button", { name: "second: settings" }).click());
  expect(second.getState().page).toBe("models");
  expect(first.getState().page).toBe("chat");
});

test("a component rendered outside a provider fails with a clear error instead of reaching some other store", () => {
  // React reports the thrown render error on the console as well.
  const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
  try {
    expect(() => render(<PageName label="lost" />)).toThrow("The application store is read outside its provider.");
  } finally {
    quiet.mockRestore();
  }
});
