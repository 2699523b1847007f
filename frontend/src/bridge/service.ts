// One function per operation of the bound service object, with the arguments in the order the
// service takes them, and the event subscriptions: the three of the service and the window
// shell's "download-finished".
import { callService as c, subscribe } from "./bridge";
import type {
  BackupFileDTO, BackupPreviewDTO, BackupProgressDTO, BackupSettingsDTO, BackupSettingsEditDTO,
  BackupSummaryDTO, BootStateDTO, CachedConfigDTO, CachedStatusDTO, CloudflareLoginDTO, ConfigDTO, DownloadFinishedDTO,
  ConfigEditDTO, ConnectionDTO, EntryResultDTO, ImportInputDTO, ImportPreviewDTO, InstallInputDTO,
  LoginStatusDTO, McpAddInput, McpAuthDTO, McpCatalogEntryDTO, McpProbeDTO, ModelCatalogDTO,
  OperationDTO, PendingRestoreDTO, ResultDTO, SecretEditDTO, StatusItemDTO, StepDTO, UpgradeDTO,
  WorkerDTO,
} from "./types";

export const service = {
  Name: () => c<string>("Name"),
  Theme: () => c<string>("Theme"),
  SetTheme: (appearance: string) => c<void>("SetTheme", appearance),
  CheckClientUpdates: () => c<void>("CheckClientUpdates"),
  TelemetryEnabled: () => c<boolean>("TelemetryEnabled"),
  SetTelemetryEnabled: (enabled: boolean) => c<void>("SetTelemetryEnabled", enabled),
  StartCloudflareLogin: () => c<string>("StartCloudflareLogin"),
  ConfirmCloudflareAccount: (accountId: string) => c<void>("ConfirmCloudflareAccount", accountId),
  CancelCloudflareLogin: (operationId: string) => c<void>("CancelCloudflareLogin", operationId),
  CloudflareStatus: () => c<ConnectionDTO>("CloudflareStatus"),
  BootState: () => c<BootStateDTO>("BootState"),
  DisconnectCloudflare: () => c<void>("DisconnectCloudflare"),
  ListWorkers: () => c<WorkerDTO[] | null>("ListWorkers"),
  SelectDeployment: (workerName: string) => c<void>("SelectDeployment", workerName),
  Install: (input: InstallInputDTO) => c<ResultDTO>("Install", input),
  InspectImport: () => c<ImportPreviewDTO>("InspectImport"),
  ConfirmImport: (input: ImportInputDTO) => c<ResultDTO>("ConfirmImport", input),
  UpgradeAvailable: () => c<UpgradeDTO>("UpgradeAvailable"),
  Upgrade: () => c<ResultDTO>("Upgrade"),
  // Not called by the page: the list arrives with BootState.
  PendingOperations: () => c<OperationDTO[] | null>("PendingOperations"),
  ResumeOperation: (operationId: string) => c<ResultDTO>("ResumeOperation", operationId),
  AbandonOperation: (operationId: string) => c<ResultDTO>("AbandonOperation", operationId),
  GetConfig: () => c<ConfigDTO>("GetConfig"),
  CachedConfig: () => c<CachedConfigDTO>("CachedConfig"),
  CachedStatus: () => c<CachedStatusDTO>("CachedStatus"),
  PreviewConfig: (edit: ConfigEditDTO) => c<StepDTO[] | null>("PreviewConfig", edit),
  PublishConfig: (edit: ConfigEditDTO) => c<ResultDTO>("PublishConfig", edit),
  StartWeChatLogin: () => c<string>("StartWeChatLogin"),
  CancelWeChatLogin: (operationId: string) => c<void>("CancelWeChatLogin", operationId),
  ConnectTelegram: (botToken: string) => c<ResultDTO>("ConnectTelegram", botToken),
  SelectEntry: (channel: string) => c<EntryResultDTO>("SelectEntry", channel),
  McpCatalog: () => c<McpCatalogEntryDTO[] | null>("McpCatalog"),
  AddMcpServer: (input: McpAddInput) => c<ResultDTO>("AddMcpServer", input),
  UpdateMcpServer: (name: string, entry: unknown, secrets: SecretEditDTO[]) =>
    c<ResultDTO>("UpdateMcpServer", name, entry, secrets),
  RemoveMcpServer: (name: string) => c<ResultDTO>("RemoveMcpServer", name),
  ProbeMcp: (name: string) => c<McpProbeDTO>("ProbeMcp", name),
  McpStatus: () => c<McpAuthDTO[] | null>("McpStatus"),
  StartMcpOAuth: (name: string) => c<void>("StartMcpOAuth", name),
  Status: () => c<StatusItemDTO[] | null>("Status"),
  ExportDiagnostics: () => c<string>("ExportDiagnostics"),
  ProbeModel: (providerId: string, modelId: string, key: string, api: string, baseUrl: string) =>
    c<StatusItemDTO>("ProbeModel", providerId, modelId, key, api, baseUrl),
  ModelCatalog: () => c<ModelCatalogDTO>("ModelCatalog"),
  BackupSettings: () => c<BackupSettingsDTO>("BackupSettings"),
  SaveBackupSettings: (edit: BackupSettingsEditDTO) => c<BackupSettingsDTO>("SaveBackupSettings", edit),
  ChooseBackupDir: () => c<BackupSettingsDTO>("ChooseBackupDir"),
  OpenBackupFolder: () => c<void>("OpenBackupFolder"),
  ListBackups: () => c<BackupFileDTO[] | null>("ListBackups"),
  ExportData: () => c<BackupSummaryDTO>("ExportData"),
  ChooseBackup: () => c<BackupPreviewDTO | null>("ChooseBackup"),
  ChooseBackupAt: (archivePath: string) => c<BackupPreviewDTO>("ChooseBackupAt", archivePath),
  RestoreData: () => c<void>("RestoreData"),
  PendingRestore: () => c<PendingRestoreDTO | null>("PendingRestore"),
  RetryRestore: (fromSnapshot: boolean) => c<void>("RetryRestore", fromSnapshot),
  AbandonPendingRestore: () => c<void>("AbandonPendingRestore"),
} as const;

export type Service = typeof service;

export const onCloudflareLogin = (handler: (event: CloudflareLoginDTO) => void) =>
  subscribe<CloudflareLoginDTO>("cloudflare-login", handler);
export const onLoginStatus = (handler: (event: LoginStatusDTO) => void) =>
  subscribe<LoginStatusDTO>("login-status", handler);
export const onBackupProgress = (handler: (event: BackupProgressDTO) => void) =>
  subscribe<BackupProgressDTO>("backup-progress", handler);
export const onDownloadFinished = (handler: (event: DownloadFinishedDTO) => void) =>
  subscribe<DownloadFinishedDTO>("download-finished", handler);
