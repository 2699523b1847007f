import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import type { OperationDTO } from "../bridge/types";
import { PendingCard } from "./PendingCard";

afterEach(cleanup);

const op = (operationId: string, fields: Partial<OperationDTO>): OperationDTO => ({
  operationId,
  accountId: "a".repeat(32),
  workerName: "plumtide-bot",
  state: "unknown",
  updatedAt: "2026-12-17T10:00:00Z",
  resumable: true,
  ...fields,
});

describe("PendingCard", () => {
  it("names each row by what the user did, and a record without a label by its kind", () => {
    const rows: [OperationDTO, string][] = [
      [op("op-1", { label: "添加服务 docs" }), "添加服务 docs"],
      [op("op-2", { label: "切换消息入口为微信" }), "切换消息入口为微信"],
      [op("op-3", {}), "发布配置"],
      [op("op-4", { kind: "install" }), "部署服务"],
      [op("op-5", { kind: "upgrade", label: "" }), "升级云端"],
    ];
    render(
      <QueryClientProvider client={new QueryClient()}>
        <PendingCard operations={rows.map(([o]) => o)} onDrop={() => {}} boot={async () => {}} />
      </QueryClientProvider>,
    );
    const names = screen.getAllByRole("listitem").map((li) => li.querySelector(".pending-name span")!.textContent);
    expect(names).toEqual(rows.map(([, name]) => name));
  });
});
