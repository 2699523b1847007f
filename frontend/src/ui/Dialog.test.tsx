import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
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

describe("Dialog", () => {
  it("takes the focus once, keeps the user's choice when the parent renders again, and answers Escape once", () => {
    let cancels = 0;
    const { rerender } = render(dialog(() => (cancels += 1)));
    expect(document.activeElement).toBe(screen.getByText("取消"));
    screen.getByText("确定").focus();
    // A parent's render hands a new handler.
    rerender(dialog(() => (cancels += 10)));
    expect(document.activeElement).toBe(screen.getByText("确定"));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(cancels).toBe(10);
  });
});
