// Which component shows each page of the frame.
import { lazy, type ComponentType } from "react";
import type { PageId } from "../frame/pages";
import DiagnosticsScreen from "./diagnostics/DiagnosticsScreen";
import ModelsScreen from "./models/ModelsScreen";
import OverviewScreen from "./overview/OverviewScreen";

export type ScreenRegistry = Record<PageId, ComponentType>;

const EntriesScreen = lazy(() => import("./entries/EntriesScreen"));
const BackupScreen = lazy(() => import("./backup/BackupScreen"));
const UpdatesScreen = lazy(() => import("./updates/UpdatesScreen"));

export const screens: ScreenRegistry = {
  overview: OverviewScreen,
  models: ModelsScreen,
  mcp: lazy(() => import("./mcp/McpScreen")),
  entries: EntriesScreen,
  diagnostics: DiagnosticsScreen,
  backup: BackupScreen,
  updates: UpdatesScreen,
};
