// The dialog that adds or edits one custom endpoint; saving is allowed once every check passes.
import { useState } from "react";
import type { CustomProviderDTO } from "../../bridge/types";
import { Dialog } from "../../ui/Dialog";
import { draftOf, endpointFromDraft, endpointProblem, type EndpointDraft } from "./models";

export interface EndpointDialogProps {
  // The endpoint being edited; undefined for a new one.
  editing: CustomProviderDTO | undefined;
  endpoints: readonly CustomProviderDTO[];
  catalogIds: readonly string[];
  onSave(endpoint: CustomProviderDTO): void;
  onCancel(): void;
}

export function EndpointDialog({ editing, endpoints, catalogIds, onSave, onCancel }: EndpointDialogProps) {
  const [draft, setDraft] = useState<EndpointDraft>(() => draftOf(editing));
  const problem = endpointProblem(draft, catalogIds, endpoints, editing?.id ?? null);
  const set = (member: keyof EndpointDraft) => (event: { target: { value: string } }) =>
    setDraft((d) => ({ ...d, [member]: event.target.value }));
  return (
    <Dialog
      title={editing ? "编辑自定义端点" : "添加自定义端点"}
      onCancel={onCancel}
      actions={
        <>
          <button type="button" onClick={onCancel}>取消</button>
          <button type="button" className="primary" disabled={problem !== ""} onClick={() => onSave(endpointFromDraft(draft, editing))}>
            保存端点
          </button>
        </>
      }
    >
      <p className="muted small">端点 ID 决定密钥名 MODEL_KEY_&lt;ID&gt;。</p>
      <div className="endpoint-fields">
        <label className="key-field">
          <span>端点 ID</span>
          <input value={draft.id} placeholder="my-proxy" onChange={set("id")} />
        </label>
        <label className="key-field">
          <span>显示名称</span>
          <input value={draft.name} placeholder="可留空" onChange={set("name")} />
        </label>
        <label className="key-field">
          <span>协议</span>
          <select value={draft.api} onChange={set("api")}>
            <option value="openai-completions">OpenAI 兼容（openai-completions）</option>
            <option value="anthropic-messages">Anthropic 兼容（anthropic-messages）</option>
          </select>
        </label>
        <label className="key-field">
          <span>Base URL</span>
          <input value={draft.baseUrl} placeholder="https://" onChange={set("baseUrl")} />
          <span className="muted small">OpenAI 兼容通常带 /v1，Anthropic 不带</span>
        </label>
        <label className="key-field">
          <span>模型 ID（用逗号分隔）</span>
          <input value={draft.models} onChange={set("models")} />
        </label>
      </div>
      {problem && <p className="warning-text small" role="status">{problem}</p>}
    </Dialog>
  );
}
