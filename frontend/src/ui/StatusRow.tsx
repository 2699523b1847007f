// One status item: kind, state, verification badge, detail, source and observation time.
import type { StatusItemDTO } from "../bridge/types";
import {
  MISSING_STATUS_TIME, detailText, formatTime, isWarningState, kindName, sourceName, stateLabel,
  verificationBadge,
} from "../lib/labels";

export function StatusRow({ item }: { item: StatusItemDTO }) {
  const badge = verificationBadge(item);
  return (
    <div className="status-row">
      <div className="status-head">
        <span className="status-kind">{kindName(item.kind)}</span>
        <span className={`badge${isWarningState(item.state) ? " warning" : ""}`}>{stateLabel(item.state)}</span>
        {badge && <span className="badge subtle">{badge}</span>}
      </div>
      <p className="status-detail">{detailText(item.detail)}</p>
      <p className="muted small">
        来源：{sourceName(item.source)} · {formatTime(item.observedAt, MISSING_STATUS_TIME)}
      </p>
    </div>
  );
}
