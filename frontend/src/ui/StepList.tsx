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

export function StepList({ steps }: { steps: StepDTO[] | null | undefined }) {
  if (!steps || steps.length === 0) return null;
  return (
    <ol className="step-list">
      {steps.map((step, index) => (
        <li key={`${step.id}-${index}`} className={`step step-${stepIcon(step.state)}`}>
          <Icon name={stepIcon(step.state)} className="step-icon" />
          <div className="step-body">
            <p className="step-message">{step.message}</p>
            <p className={`step-meta${isWarningState(step.state) ? " warning" : ""}`}>
              {stateLabel(step.state)}
              {step.evidence ? ` · ${step.evidence}` : ""}
            </p>
          </div>
        </li>
      ))}
    </ol>
  );
}

// The steps, folded under "详情" when the operation is done.
export function StepsFoldable({ steps, folded }: { steps: StepDTO[] | null | undefined; folded: boolean }) {
  if (!folded) return <StepList steps={steps} />;
  if (!steps || steps.length === 0) return null;
  return (
    <details className="fold">
      <summary>详情</summary>
      <StepList steps={steps} />
    </details>
  );
}
