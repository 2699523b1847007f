import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import type { CustomProviderDTO, ModelCatalogDTO } from "../bridge/types";
import { ModelPicker, parseModelRef, pickerProviders, providerNeedsKey, type PickerProvider } from "./ModelPicker";

afterEach(cleanup);

const catalog: ModelCatalogDTO = {
  providers: [
    {
      id: "workers-ai",
      name: "Workers AI",
      keyless: true,
      models: [
        { id: "@cf/google/gemma-4-26b-a4b-it", name: "Gemma 4", input: ["text", "image"] },
        { id: "@cf/meta/llama", name: "Llama", input: ["text"] },
      ],
    },
    {
      id: "anthropic",
      name: "Anthropic",
      models: [
        { id: "claude-a", name: "Claude A" },
        { id: "claude-b", name: "Claude B" },
        { id: "haiku", name: "haiku" },
      ],
    },
  ],
};

const endpoint: CustomProviderDTO = {
  id: "my-proxy",
  api: "openai-completions",
  baseUrl: "https://proxy.example/v1",
  models: [{ id: "m1" }, { id: "m2" }],
};

function Harness({ start, providers, log }: { start: string; providers: PickerProvider[]; log?: string[] }) {
  const [value, setValue] = useState(start);
  return (
    <>
      <ModelPicker
        role="管家"
        value={value}
        providers={providers}
        onChange={(next) => {
          log?.push(next);
          setValue(next);
        }}
      />
      <output data-testid="value">{value}</output>
    </>
  );
}

const value = () => screen.getByTestId("value").textContent;
const rows = () => {
  const list = screen.queryByRole("listbox");
  return list ? within(list).getAllByRole("option") : [];
};
const options = () => rows().map((o) => o.textContent);
const search = () => screen.getByRole("searchbox", { name: "搜索模型" });

describe("model references", () => {
  it.each([
    ["workers-ai/@cf/google/gemma-4-26b-a4b-it", { provider: "workers-ai", id: "@cf/google/gemma-4-26b-a4b-it" }],
    ["openai/gpt/x", { provider: "openai", id: "gpt/x" }],
    ["anthropic/", null],
    ["/claude", null],
    ["anthropic", null],
    ["", null],
  ])("%j parses as %j", (text, expected) => {
    expect(parseModelRef(text)).toEqual(expected);
  });
});

describe("picker options", () => {
  it("lists catalogue providers in order, then custom endpoints labelled by name or id", () => {
    const providers = pickerProviders(catalog, [endpoint, { ...endpoint, id: "named", name: " Named " }]);
    expect(providers.map((p) => [p.id, p.label, p.keyless, p.custom])).toEqual([
      ["workers-ai", "Workers AI", true, false],
      ["anthropic", "Anthropic", false, false],
      ["my-proxy", "my-proxy", false, true],
      ["named", "Named", false, true],
    ]);
    expect(providers[0].models.map((m) => m.image)).toEqual([true, false]);
    expect(providers[2].models.map((m) => [m.id, m.label, m.image])).toEqual([["m1", "m1", false], ["m2", "m2", false]]);
    expect(providerNeedsKey(providers, "workers-ai")).toBe(false);
    expect(providerNeedsKey(providers, "anthropic")).toBe(true);
    expect(providerNeedsKey(providers, "my-proxy")).toBe(true);
    expect(providerNeedsKey(providers, "unheard-of")).toBe(true);
  });
});

describe("ModelPicker", () => {
  it("without a provider offers the provider choice and keeps the model button disabled", () => {
    render(<Harness start="" providers={pickerProviders(catalog)} />);
    const select = screen.getByRole("combobox", { name: "管家供应商" }) as HTMLSelectElement;
    expect(select.options[0].textContent).toBe("选择供应商");
    const button = screen.getByRole("button", { name: "管家模型" }) as HTMLButtonElement;
    expect(button.textContent).toBe("先选择供应商");
    expect(button.disabled).toBe(true);
  });

  it("choosing a provider opens its model list; picking sets the reference and closes the list", () => {
    const log: string[] = [];
    render(<Harness start="workers-ai/@cf/meta/llama" providers={pickerProviders(catalog)} log={log} />);
    expect(screen.getByRole("button", { name: "管家模型" }).textContent).toBe("Llama");
    fireEvent.change(screen.getByRole("combobox", { name: "管家供应商" }), { target: { value: "anthropic" } });
    expect(value()).toBe("anthropic/");
    expect(screen.getByText("Anthropic · 3 个模型")).toBeTruthy();
    expect(screen.getByRole("button", { name: "管家模型" }).textContent).toBe("选择模型");
    fireEvent.click(screen.getByText("Claude B"));
    expect(value()).toBe("anthropic/claude-b");
    expect(log).toEqual(["anthropic/", "anthropic/claude-b"]);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(screen.getByRole("button", { name: "管家模型" }).textContent).toBe("Claude B");
  });

  it("searches labels and ids without regard to case", () => {
    render(<Harness start="anthropic/claude-a" providers={pickerProviders(catalog)} />);
    fireEvent.click(screen.getByRole("button", { name: "管家模型" }));
    fireEvent.change(search(), { target: { value: "CLAUDE" } });
    expect(options().map((o) => o?.slice(0, 8))).toEqual(["Claude A", "Claude B"]);
    expect(screen.getByText("Anthropic · 2 个模型")).toBeTruthy();
    fireEvent.change(search(), { target: { value: "-b" } });
    expect(options()).toEqual(["Claude Bclaude-b"]);
    fireEvent.change(search(), { target: { value: "gpt" } });
    expect(options()).toEqual([]);
    expect(screen.getByText("没有匹配的模型")).toBeTruthy();
  });

  it("arrow keys move the highlight with wrapping, and Enter picks it", () => {
    render(<Harness start="anthropic/claude-a" providers={pickerProviders(catalog)} />);
    fireEvent.click(screen.getByRole("button", { name: "管家模型" }));
    const highlighted = () => rows().findIndex((o) => o.getAttribute("aria-selected") === "true");
    expect(highlighted()).toBe(0);
    fireEvent.keyDown(search(), { key: "ArrowUp" });
    expect(highlighted()).toBe(2);
    fireEvent.keyDown(search(), { key: "ArrowDown" });
    expect(highlighted()).toBe(0);
    fireEvent.keyDown(search(), { key: "ArrowDown" });
    fireEvent.keyDown(search(), { key: "Enter" });
    expect(value()).toBe("anthropic/claude-b");
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("rows show the id beside a differing label, and the image note for a keyless provider's text-only models", () => {
    render(<Harness start="workers-ai/" providers={pickerProviders(catalog)} />);
    fireEvent.click(screen.getByRole("button", { name: "管家模型" }));
    const [gemma, llama] = rows();
    expect(within(gemma).getByText("Gemma 4")).toBeTruthy();
    expect(within(gemma).getByText("@cf/google/gemma-4-26b-a4b-it")).toBeTruthy();
    expect(within(llama).getByText("Llama（不支持图片）")).toBeTruthy();
  });

  it("a model outside the list shows its id", () => {
    render(<Harness start="anthropic/claude-z" providers={pickerProviders(catalog)} />);
    expect(screen.getByRole("button", { name: "管家模型" }).textContent).toBe("claude-z");
  });

  it("with custom endpoints the providers come in two groups, custom endpoints first", () => {
    const { container } = render(<Harness start="my-proxy/m2" providers={pickerProviders(catalog, [endpoint])} />);
    const groups = [...container.querySelectorAll("optgroup")].map((g) => [
      g.label,
      [...g.querySelectorAll("option")].map((o) => o.textContent),
    ]);
    expect(groups).toEqual([
      ["自定义端点", ["my-proxy"]],
      ["内置供应商", ["Workers AI", "Anthropic"]],
    ]);
    expect(screen.getByRole("button", { name: "管家模型" }).textContent).toBe("m2");
  });

  it("a disabled picker opens nothing", () => {
    render(<ModelPicker role="任务" value="anthropic/claude-a" providers={pickerProviders(catalog)} onChange={() => {}} disabled />);
    expect((screen.getByRole("combobox", { name: "任务供应商" }) as HTMLSelectElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "任务模型" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("closes the model list when the focus leaves it, and the toggle still closes it once", () => {
    const providers = pickerProviders(catalog);
    render(
      <>
        <Harness start="anthropic/claude-a" providers={providers} />
        <button>下一个</button>
      </>,
    );
    const toggle = screen.getByRole("button", { name: "管家模型" });
    fireEvent.click(toggle);
    const search = screen.getByRole("searchbox", { name: "搜索模型" });
    fireEvent.blur(search, { relatedTarget: screen.getByText("下一个") });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(toggle.getAttribute("aria-expanded")).toBe("false");

    fireEvent.click(toggle);
    fireEvent.blur(screen.getByRole("searchbox", { name: "搜索模型" }), { relatedTarget: toggle });
    expect(screen.queryByRole("listbox")).not.toBeNull();
    fireEvent.click(toggle);
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});
