// Which component shows each page of the frame. Each screen is a script of its own, loaded the
// first time its page opens, so the frame starts without waiting for any of them.
import { lazy, type ComponentType } from "react";
import type { PageId } from "../data/pages";

export type ScreenRegistry = Record<PageId, ComponentType>;

const OverviewScreen = lazy(() => import("./overview/OverviewScreen"));
const ModelsScreen = lazy(() => import("./models/ModelsScreen"));
const McpScreen = lazy(() => import("./mcp/McpScreen"));
const EntriesScreen = lazy(() => import("./entries/EntriesScreen"));
const DiagnosticsScreen = lazy(() => import("./diagnostics/DiagnosticsScreen"));
const BackupScreen = lazy(() => import("./backup/BackupScreen"));
const UpdatesScreen = lazy(() => import("./updates/UpdatesScreen"));

export const screens: ScreenRegistry = {
  overview: OverviewScreen,
  models: ModelsScreen,
  mcp: McpScreen,
  entries: EntriesScreen,
  diagnostics: DiagnosticsScreen,
  backup: BackupScreen,
  updates: UpdatesScreen,
};
