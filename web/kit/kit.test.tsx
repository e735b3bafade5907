import { fakeShell, flush } from "../core/native-fake";
import { act, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { Field, InlineError, Modal, SettingToggle } from "./kit";
import { MarkdownText } from "./MarkdownText";
import { renderWithStore, testStore } from "./testing";
import { readFileSync } from "node:fs";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

beforeEach(() => {
  fakeShell.reset();
  store = testStore();
});

describe("Modal", () => {
  test("Escape asks to close once; an owner that ignores it keeps the dialog open", async () => {
    const user = userEvent.setup();
    const onClose = vi.fn();
    renderWithStore(
      <Modal open onClose={onClose} title="Keep me">
        <button type="button">Inside</button>
      </Modal>,
      store,
    );
    await user.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("dialog", { name: "Keep me" })).toBeInTheDocument();
  });

  test("a press inside a toast is not a press outside the dialog", async () => {
    const user = userEvent.setup();
    function Page() {
      const [open, setOpen] = useState(true);
      const [toast, setToast] = useState(true);
      return (
        <>
          <div data-testid="backdrop-target">page</div>
          <div data-radix-aria-hidden-exclude="" style={{ pointerEvents: "auto" }}>
            {toast ? (
              <div className="toast" role="alert">
                Saved badly
                <button type="button" onClick={() => setToast(false)}>
                  Dismiss error
                </button>
              </div>
            ) : null}
          </div>
          <Modal open={open} onClose={() => setOpen(false)} title="Still here" />
        </>
      );
    }
    renderWithStore(<Page />, store);
    await user.click(screen.getByRole("button", { name: "Dismiss error" }));
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    expect(screen.getByRole("dialog", { name: "Still here" })).toBeInTheDocument();
  });

  test("a description names the dialog's accessible description; without one there is none", () => {
    const { rerender } = renderWithStore(<Modal open onClose={() => {}} title="T" description="Read this first." />, store);
    expect(screen.getByRole("dialog")).toHaveAccessibleDescription("Read this first.");
    rerender(<Modal open onClose={() => {}} title="T" />);
    expect(screen.getByRole("dialog")).not.toHaveAttribute("aria-describedby");
  });
});

describe("MarkdownText", () => {
  test("raw HTML shows as literal text", () => {
    const { container } = renderWithStore(<MarkdownText>{'Hello <img src=x onerror="alert(1)"> <b>bold</b>'}</MarkdownText>, store);
    expect(container.querySelector("img, b, script")).toBeNull();
    expect(container).toHaveTextContent('Hello <img src=x onerror="alert(1)"> <b>bold</b>');
  });

  test("a script link gets an empty address and its click opens nothing", async () => {
    const user = userEvent.setup();
    renderWithStore(<MarkdownText>{"[run](javascript:alert(1))"}</MarkdownText>, store);
    const link = screen.getByText("run");
    expect(link.getAttribute("href") ?? "").toBe("");
    await user.click(link);
    await flush();
    expect(fakeShell.sent).toHaveLength(0);
    expect(store.getState().error).toBeUndefined();
  });

  test("links go to the opener; a refused one shows the error toast", async () => {
    const user = userEvent.setup();
    fakeShell.answer("plugin:opener|open_url", null);
    renderWithStore(<MarkdownText>{"[docs](https://example.com/docs) and [plain](http://example.com)"}</MarkdownText>, store);
    await user.click(screen.getByRole("link", { name: "docs" }));
    await user.click(screen.getByRole("link", { name: "plain" }));
    await act(flush);
    expect(fakeShell.calls("plugin:opener|open_url")).toEqual([{ url: "https://example.com/docs" }]);
    expect(store.getState().error).toBe("Only HTTPS links and localhost previews are supported.");
  });

  test("emphasis is drawn at the sheets' emphasis weight, like headings", () => {
    const sheet = document.createElement("style");
    // The sheets as the page loads them (the test run leaves imported CSS out).
    sheet.textContent = ["./base.css", "./kit.css"]
      .map((name) => readFileSync(new URL(name, import.meta.url), "utf8"))
      .join("\n");
    document.head.append(sheet);
    try {
      const { container } = renderWithStore(<MarkdownText>{"# Title\n\nplain **strong** and __also__"}</MarkdownText>, store);
      const weights = [...container.querySelectorAll("h1, strong")].map((node) => getComputedStyle(node).fontWeight);
      expect(weights).toEqual(["500", "500", "500"]);
    } finally {
      sheet.remove();
    }
  });
});

test("SettingToggle asks for the negation, and not at all while disabled", async () => {
  const user = userEvent.setup();
  const onChange = vi.fn();
  const { rerender } = renderWithStore(<SettingToggle checked={false} onChange={onChange} label="Word wrap" />, store);
  await user.click(screen.getByRole("switch", { name: "Word wrap" }));
  expect(onChange).toHaveBeenCalledWith(true);
  rerender(<SettingToggle checked={false} onChange={onChange} label="Word wrap" disabled />);
  await user.click(screen.getByRole("switch", { name: "Word wrap" }));
  expect(onChange).toHaveBeenCalledTimes(1);
});

test("Field names its control by the label alone and describes it by the hint", () => {
  renderWithStore(
    <Field label="Appearance" hint="Applies at once.">
      <select defaultValue="dark">
        <option value="dark">Dark</option>
      </select>
    </Field>,
    store,
  );
  const select = screen.getByRole("combobox", { name: "Appearance" });
  expect(select).toHaveAccessibleDescription("Applies at once.");
});

test("InlineError shows nothing for no error and the humanised text otherwise", () => {
  const { container, rerender } = renderWithStore(<InlineError error="" />, store);
  expect(container).toBeEmptyDOMElement();
  rerender(<InlineError error={new Error("Provider refused ghp_ABCDEFGHIJKL1")} />);
  expect(screen.getByRole("alert")).toHaveTextContent("Provider refused [REDACTED]");
});
