import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { Dialog } from "./Dialog";

afterEach(cleanup);

const dialog = (onCancel: () => void) => (
  <Dialog
    title="确认"
    onCancel={onCancel}
    actions={
      <>
        <button>取消</button>
        <button>确定</button>
      </>
    }
  />
);

function Opener() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>打开</button>
      {open && <Dialog title="问题" onCancel={() => setOpen(false)} actions={<button onClick={() => setOpen(false)}>好</button>} />}
    </>
  );
}

describe("Dialog", () => {
  it("takes the focus once, keeps the user's choice when the parent renders again, and answers Escape once", () => {
    let cancels = 0;
    const { rerender } = render(dialog(() => (cancels += 1)));
    expect((screen.getByRole("dialog") as HTMLDialogElement).open).toBe(true);
    expect(document.activeElement).toBe(screen.getByText("取消"));
    screen.getByText("确定").focus();
    // A parent's render hands a new handler.
    rerender(dialog(() => (cancels += 10)));
    expect(document.activeElement).toBe(screen.getByText("确定"));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(cancels).toBe(10);
  });

  it("gives the first focus to the first control that can take it, never a disabled button", () => {
    render(
      <Dialog
        title="确认"
        onCancel={() => {}}
        actions={
          <>
            <button disabled>发布中…</button>
            <button>取消</button>
          </>
        }
      />,
    );
    expect(document.activeElement).toBe(screen.getByText("取消"));
  });

  it.each([
    ["answered", () => fireEvent.click(screen.getByText("好"))],
    ["dismissed with Escape", () => fireEvent.keyDown(document.activeElement!, { key: "Escape" })],
  ])("gives the focus back to the button that opened it once %s", (_, close) => {
    render(<Opener />);
    const opener = screen.getByText("打开");
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement).toBe(screen.getByText("好"));
    close();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
