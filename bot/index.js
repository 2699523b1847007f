// PlumTide bot: the Worker's main module.
//
// The desktop application uploads this module together with image.wasm, the WebAssembly image
// library (uploaded as "application/wasm" and imported here as a compiled WebAssembly.Module).
// The Durable Object classes are the ones the release manifest binds and migrates. Until the
// administration interface lands every request is answered with a plain 404.
import { DurableObject } from "cloudflare:workers";
// The runtime refuses to compile Wasm from bytes, so the image library must arrive as an uploaded
// module; importing it here links it into the Worker (its users instantiate it).
import "./image.wasm";

export class ButlerDO extends DurableObject {}
export class TaskDO extends DurableObject {}
export class BotDO extends DurableObject {}
export class ChannelDO extends DurableObject {}
export class McpAuthDO extends DurableObject {}

function notFound() {
  return new Response("Not Found\n", {
    status: 404,
    headers: { "content-type": "text/plain; charset=utf-8" },
  });
}

export default {
  async fetch() {
    return notFound();
  },
  async scheduled() {},
};
