// The rules of the install wizard's form, apart from its rendering: the defaults, what counts as
// unsaved input, the owner ids as typed, the name check against the account's Workers and the
// record sent to Install.
import type { InstallInputDTO, OperationDTO, WorkerDTO } from "../../bridge/types";
import { DEFAULT_MODEL_REF, parseModelRef } from "../../ui/ModelPicker";

export const DEFAULT_WORKER_NAME = "plumtide-bot";
export const DEFAULT_BUCKET_NAME = "plumtide-files";
export const MODELS_REQUIRED = "MODELS_REQUIRED: 请选择管家模型和任务模型。";

export type Channel = "" | "telegram" | "wechat";

export interface InstallForm {
  butler: string;
  task: string;
  channel: Channel;
  owners: string;
  workerName: string;
  bucketName: string;
}

// Telegram user ids as typed: pieces between blanks, "," and "，" that are whole numbers above
// zero within the safe integer range; anything else is dropped without a message.
export function parseOwnerIds(text: string): number[] {
  const ids: number[] = [];
  for (const piece of text.split(/[\s,，]+/)) {
    if (!/^\d+$/.test(piece)) continue;
    const id = Number(piece);
    if (Number.isSafeInteger(id) && id > 0) ids.push(id);
  }
  return ids;
}

export function installUnsaved(form: InstallForm): boolean {
  return (
    form.workerName !== DEFAULT_WORKER_NAME ||
    form.bucketName !== DEFAULT_BUCKET_NAME ||
    form.owners.trim() !== "" ||
    form.channel !== ""
  );
}

export function defaultInstallForm(): InstallForm {
  return {
    butler: DEFAULT_MODEL_REF,
    task: DEFAULT_MODEL_REF,
    channel: "",
    owners: "",
    workerName: DEFAULT_WORKER_NAME,
    bucketName: DEFAULT_BUCKET_NAME,
  };
}

// The install's rules for the two names (a Worker name that is also a host label; an R2 bucket
// name), checked on the trimmed text as the user types.
const WORKER_NAME = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
const BUCKET_NAME = /^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$/;
export function nameProblem(field: "workerName" | "bucketName", value: string): string | null {
  const name = value.trim();
  if (name === "") return null;
  if (field === "workerName") {
    return WORKER_NAME.test(name) ? null : "服务名称只能用小写字母、数字和中间的 -，最多 63 个字符。";
  }
  return BUCKET_NAME.test(name) ? null : "存储桶名称需 3–63 个字符，只用小写字母、数字和 -，首尾为字母或数字。";
}

// The first blank name field, if any.
export function blankName(form: InstallForm): "workerName" | "bucketName" | null {
  if (!form.workerName.trim()) return "workerName";
  if (!form.bucketName.trim()) return "bucketName";
  return null;
}

// A Worker of exactly that name exists, unless it is one whose install is unfinished: that one
// is continued, not taken.
export function nameTaken(workers: readonly WorkerDTO[], name: string, pending: readonly OperationDTO[]): boolean {
  const unfinished = pending.some((op) => op.kind === "install" && op.workerName === name);
  return !unfinished && workers.some((w) => w.name === name);
}

// The Install record, or null when a role holds no valid model reference.
export function installInput(form: InstallForm): InstallInputDTO | null {
  const butlerModel = parseModelRef(form.butler);
  const taskModel = parseModelRef(form.task);
  if (!butlerModel || !taskModel) return null;
  return {
    accountId: "",
    workerName: form.workerName.trim(),
    bucketName: form.bucketName.trim(),
    telegramUserIds: form.channel === "telegram" ? parseOwnerIds(form.owners) : [],
    butlerModel,
    taskModel,
    activeChannel: form.channel,
  };
}

export function progressText(percent: number): string {
  return percent < 30 ? "正在创建资源…" : "正在发布…";
}
