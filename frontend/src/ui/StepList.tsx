// The steps of an operation, one row each, with an icon by state.
import type { StepDTO } from "../bridge/types";
import { isWarningState, stateLabel } from "../lib/labels";
import { Icon, type IconName } from "./Icon";

export function stepIcon(state: string): IconName {
  switch (state) {
    case "completed":
    case "published":
      return "done";
    case "failed":
    case "error":
      return "failed";
    case "unknown":
    case "needs_input":
      return "attention";
    case "applying":
    case "verifying":
    case "planned":
      return "working";
    default:
      return "neutral";
  }
}

// In a settled operation (`settled`), a step that never finished is nothing in progress.
function shownIcon(state: string, settled: boolean): IconName {
  const icon = stepIcon(state);
  return settled && icon === "working" ? "neutral" : icon;
}

export function StepList({ steps, settled = false }: { steps: StepDTO[] | null | undefined; settled?: boolean }) {
  if (!steps || steps.length === 0) return null;
  return (
    <ol className="step-list">
      {steps.map((step, index) => (
        <li key={`${step.id}-${index}`} className={`step step-${shownIcon(step.state, settled)}`}>
          <Icon name={shownIcon(step.state, settled)} className="step-icon" />
          <div className="step-body">
            <p className="step-message">{step.message}</p>
            <p className={`step-meta${isWarningState(step.state) ? " warning" : ""}`}>{stateLabel(step.state)}</p>
            {step.evidence ? (
              // What the service recorded as its evidence is for a closer look, not for reading.
              <details className="fold step-evidence">
                <summary>详情</summary>
                <p className="mono-line small">{step.evidence}</p>
              </details>
            ) : null}
          </div>
        </li>
      ))}
    </ol>
  );
}

// The steps, folded under "详情" when the operation is done.
export function StepsFoldable({
  steps,
  folded,
  settled = false,
}: {
  steps: StepDTO[] | null | undefined;
  folded: boolean;
  settled?: boolean;
}) {
  if (!folded) return <StepList steps={steps} settled={settled} />;
  if (!steps || steps.length === 0) return null;
  return (
    <details className="fold">
      <summary>详情</summary>
      <StepList steps={steps} settled={settled} />
    </details>
  );
}
