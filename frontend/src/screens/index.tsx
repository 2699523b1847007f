// Which component shows each page of the frame.
import { lazy, type ComponentType } from "react";
import type { PageId } from "../frame/pages";
import { PageScreen } from "./PageScreen";

export type ScreenRegistry = Record<PageId, ComponentType>;

const EntriesScreen = lazy(() => import("./entries/EntriesScreen"));
const UpdatesScreen = lazy(() => import("./updates/UpdatesScreen"));

export const screens: ScreenRegistry = {
  overview: () => <PageScreen page="overview" />,
  models: () => <PageScreen page="models" />,
  mcp: () => <PageScreen page="mcp" />,
  entries: EntriesScreen,
  diagnostics: () => <PageScreen page="diagnostics" />,
  backup: () => <PageScreen page="backup" />,
  updates: UpdatesScreen,
};
