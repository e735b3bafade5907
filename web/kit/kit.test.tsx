import { fakeShell, flush } from "../core/native-fake";
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { Field, InlineError, Modal, SettingToggle } from "./kit";
import { MarkdownText } from "./MarkdownText";
import { AppStore } from "../core/store";
import { resetStore } from "./testing";
import { readFileSync } from "node:fs";

beforeEach(() => {
  fakeShell.reset();
  resetStore();
});

describe("Modal", () => {
  test("Escape asks to close once; an owner that ignores it keeps the dialog open", async () => {
    const user = userEvent.setup();
    const onClose = vi.fn();
    render(
      <Modal open onClose={onClose} title="Keep me">
        <button type="button">Inside</button>
      </Modal>,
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
    render(<Page />);
    await user.click(screen.getByRole("button", { name: "Dismiss error" }));
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    expect(screen.getByRole("dialog", { name: "Still here" })).toBeInTheDocument();
  });

  test("a description names the dialog's accessible description; without one there is none", () => {
    const { rerender } = render(<Modal open onClose={() => {}} title="T" description="Read this first." />);
    expect(screen.getByRole("dialog")).toHaveAccessibleDescription("Read this first.");
    rerender(<Modal open onClose={() => {}} title="T" />);
    expect(screen.getByRole("dialog")).not.toHaveAttribute("aria-describedby");
  });
});

describe("MarkdownText", () => {
  test("raw HTML shows as literal text", () => {
    const { container } = render(<MarkdownText>{'Hello <img src=x onerror="alert(1)"> <b>bold</b>'}</MarkdownText>);
    expect(container.querySelector("img, b, script")).toBeNull();
    expect(container).toHaveTextContent('Hello <img src=x onerror="alert(1)"> <b>bold</b>');
  });

  test("a script link gets an empty address and its click opens nothing", async () => {
    const user = userEvent.setup();
    render(<MarkdownText>{"[run](javascript:alert(1))"}</MarkdownText>);
    const link = screen.getByText("run");
    expect(link.getAttribute("href") ?? "").toBe("");
    await user.click(link);
    await flush();
    expect(fakeShell.sent).toHaveLength(0);
    expect(AppStore.getState().error).toBeUndefined();
  });

  test("links go to the opener; a refused one shows the error toast", async () => {
    const user = userEvent.setup();
    fakeShell.answer("plugin:opener|open_url", null);
    render(<MarkdownText>{"[docs](https://example.com/docs) and [plain](http://example.com)"}</MarkdownText>);
    await user.click(screen.getByRole("link", { name: "docs" }));
    await user.click(screen.getByRole("link", { name: "plain" }));
    await act(flush);
    expect(fakeShell.calls("plugin:opener|open_url")).toEqual([{ url: "https://example.com/docs" }]);
    expect(AppStore.getState().error).toBe("Only HTTPS links and localhost previews are supported.");
  });

  test("emphasis is drawn at the sheets' emphasis weight, like headings", () => {
    const sheet = document.createElement("style");
    // The sheets as the page loads them (the test run leaves imported CSS out).
    sheet.textContent = ["./base.css", "./kit.css"]
      .map((name) => readFileSync(new URL(name, import.meta.url), "utf8"))
      .join("\n");
    document.head.append(sheet);
    try {
      const { container } = render(<MarkdownText>{"# Title\n\nplain **strong** and __also__"}</MarkdownText>);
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
  const { rerender } = render(<SettingToggle checked={false} onChange={onChange} label="Word wrap" />);
  await user.click(screen.getByRole("switch", { name: "Word wrap" }));
  expect(onChange).toHaveBeenCalledWith(true);
  rerender(<SettingToggle checked={false} onChange={onChange} label="Word wrap" disabled />);
  await user.click(screen.getByRole("switch", { name: "Word wrap" }));
  expect(onChange).toHaveBeenCalledTimes(1);
});

test("Field names its control by the label alone and describes it by the hint", () => {
  render(
    <Field label="Appearance" hint="Applies at once.">
      <select defaultValue="dark">
        <option value="dark">Dark</option>
      </select>
    </Field>,
  );
  const select = screen.getByRole("combobox", { name: "Appearance" });
  expect(select).toHaveAccessibleDescription("Applies at once.");
});

test("InlineError shows nothing for no error and the humanised text otherwise", () => {
  const { container, rerender } = render(<InlineError error="" />);
  expect(container).toBeEmptyDOMElement();
  rerender(<InlineError error={new Error("Provider refused ghp_ABCDEFGHIJKL1")} />);
  expect(screen.getByRole("alert")).toHaveTextContent("Provider refused [REDACTED]");
});
