// Taking over an existing Worker, shown inside the ready frame in import mode.
export interface ImportFlowProps {
  onLeave(): void;
  onDone(): void;
}

export function ImportFlow(_props: ImportFlowProps) {
  return (
    <div className="screen">
      <header className="screen-header">
        <h1>连接已有服务</h1>
      </header>
      <p className="muted">接管已有部署，保留数据、文件和密钥。</p>
    </div>
  );
}
