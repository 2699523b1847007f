// Keeps a screen that fails while drawing from taking the whole window with it: the failure shows
// in the error box, with the screen drawn again on request or the way back to the overview.
import { Component, type ReactNode } from "react";
import { useFrame } from "../data/context";
import { START_PAGE } from "../data/pages";
import { ErrorBox } from "./ErrorBox";

// The code under which a drawing failure is shown; its own text stays under "详情".
export const SCREEN_FAILED = "SCREEN_FAILED";

interface BoundaryState {
  failure: Error | null;
}

export class ScreenBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  state: BoundaryState = { failure: null };

  static getDerivedStateFromError(failure: unknown): BoundaryState {
    return { failure: failure instanceof Error ? failure : new Error(String(failure)) };
  }

  render() {
    if (this.state.failure === null) return this.props.children;
    return <ScreenFailure failure={this.state.failure} onRetry={() => this.setState({ failure: null })} />;
  }
}

function ScreenFailure({ failure, onRetry }: { failure: Error; onRetry(): void }) {
  const frame = useFrame();
  const leave = frame && frame.page !== START_PAGE ? () => frame.navigate(START_PAGE) : undefined;
  return (
    <section className="card screen-failure">
      <ErrorBox
        error={`${SCREEN_FAILED}: ${failure.message}`}
        onRetry={onRetry}
        retryLabel="重新显示"
        onReload={leave}
        reloadLabel="返回服务概览"
      />
    </section>
  );
}
