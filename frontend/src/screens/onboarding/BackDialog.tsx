// The back button of the install and import flows: with unsaved input it asks first.
import { useState } from "react";
import { Dialog } from "../../ui/Dialog";

export interface BackButtonProps {
  label: string;
  unsaved: boolean;
  onBack(): void;
  disabled?: boolean;
}

export function BackButton({ label, unsaved, onBack, disabled }: BackButtonProps) {
  const [asking, setAsking] = useState(false);
  return (
    <>
      <button type="button" className="quiet" onClick={() => (unsaved ? setAsking(true) : onBack())} disabled={disabled}>
        <span aria-hidden="true">← </span>
        {label}
      </button>
      {asking && (
        <Dialog
          title="有未保存的更改"
          onCancel={() => setAsking(false)}
          actions={
            <>
              <button type="button" className="primary" onClick={() => setAsking(false)}>继续编辑</button>
              <button
                type="button"
                className="danger"
                onClick={() => {
                  setAsking(false);
                  onBack();
                }}
              >
                放弃更改并返回
              </button>
            </>
          }
        >
          <p>返回会丢弃当前表单内容，不会修改云端配置。</p>
        </Dialog>
      )}
    </>
  );
}
