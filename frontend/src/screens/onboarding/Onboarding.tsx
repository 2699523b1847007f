// What shows until an account is connected and a deployment selected: the welcome screen with
// the connection error of the last boot.
import type { BootPhase } from "../../frame/boot";
import { ProductMark } from "../../frame/SidePanel";
import { ErrorBox } from "../../ui/ErrorBox";

export interface OnboardingProps {
  phase: Exclude<BootPhase, "loading" | "ready">;
  connectionError: string | null;
  productName: string;
}

export function Onboarding({ phase, connectionError, productName }: OnboardingProps) {
  return (
    <main className="onboarding" data-phase={phase}>
      <div className="brand">
        <ProductMark />
        <span className="brand-name">{productName}</span>
      </div>
      <section className="welcome">
        <h1>部署一次，随时管理。</h1>
        <p className="muted">运行在你自己的 Cloudflare 账号里。</p>
      </section>
      {phase === "disconnected" && connectionError !== null && <ErrorBox error={connectionError} />}
    </main>
  );
}
