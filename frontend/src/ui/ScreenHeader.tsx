// The header of a page of the management frame: its title, then the freshness line or actions.
import type { ReactNode } from "react";

export function ScreenHeader({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <header className="screen-header">
      <h1>{title}</h1>
      {children && <div className="screen-header-side">{children}</div>}
    </header>
  );
}
