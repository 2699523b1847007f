// Taking over an existing Worker, from the onboarding or inside the ready frame in import mode.
import { BackButton } from "./BackDialog";

export interface ImportFlowProps {
  // Leaves the flow; `selected` is set when a Worker was selected meanwhile.
  onLeave(selected: boolean): void;
  onDone(): void;
  // The frame's quiet boot, after a failed call.
  boot?(): Promise<void>;
}

export function ImportFlow({ onLeave }: ImportFlowProps) {
  return (
    <section className="flow import-flow">
      <header className="flow-header">
        <BackButton label="返回" unsaved={false} onBack={() => onLeave(false)} />
        <h1>连接已有服务</h1>
        <p className="muted">接管已有部署，保留数据、文件和密钥。</p>
      </header>
    </section>
  );
}
