// The bot's R2 bucket in the test host: the part of the R2 binding's API that the bot uses (get,
// head, put, delete, list with cursors and httpMetadata), kept in a folder on disk that the
// workerd "disk" service `dir` serves. Object bytes and their metadata are two files named by
// the key's UTF-8 bytes in hexadecimal, so every key maps to one flat, safe file name and the
// names sort like the keys' bytes, as R2 lists them.
const hex = (key) => Array.from(new TextEncoder().encode(key), (b) => b.toString(16).padStart(2, "0")).join("");
const unhex = (text) => new TextDecoder().decode(new Uint8Array(text.match(/../g)?.map((h) => parseInt(h, 16)) ?? []));

class Bucket {
  constructor(dir) {
    this.dir = dir;
  }

  async file(name, init) {
    return this.dir.fetch(`http://bucket/${name}`, init);
  }

  async meta(key) {
    const res = await this.file(`m-${hex(key)}`);
    if (res.status === 404) return null;
    if (!res.ok) throw new Error(`bucket: read metadata of ${key}: HTTP ${res.status}`);
    return res.json();
  }

  static object(meta, body) {
    const object = {
      key: meta.key,
      size: meta.size,
      etag: meta.etag,
      httpEtag: `"${meta.etag}"`,
      uploaded: new Date(meta.uploaded),
      httpMetadata: meta.contentType ? { contentType: meta.contentType } : {},
      customMetadata: {},
    };
    if (body !== undefined) {
      object.body = body;
      object.arrayBuffer = () => new Response(body).arrayBuffer();
      object.text = () => new Response(body).text();
    }
    return object;
  }

  async head(key) {
    const meta = await this.meta(key);
    return meta ? Bucket.object(meta) : null;
  }

  async get(key) {
    const meta = await this.meta(key);
    if (!meta) return null;
    const res = await this.file(`o-${hex(key)}`);
    if (!res.ok) return null;
    return Bucket.object(meta, res.body);
  }

  async put(key, value, options = {}) {
    let size = 0;
    const counter = new TransformStream({
      transform(chunk, controller) {
        size += chunk.byteLength;
        controller.enqueue(chunk);
      },
    });
    const source = value instanceof ReadableStream ? value : new Response(value ?? "").body ?? new ReadableStream({ start: (c) => c.close() });
    const res = await this.file(`o-${hex(key)}`, { method: "PUT", body: source.pipeThrough(counter) });
    if (!res.ok) throw new Error(`bucket: write ${key}: HTTP ${res.status}`);
    const meta = {
      key,
      size,
      etag: crypto.randomUUID().replaceAll("-", ""),
      uploaded: Date.now(),
      contentType: options.httpMetadata?.contentType ?? "",
    };
    const wrote = await this.file(`m-${hex(key)}`, { method: "PUT", body: JSON.stringify(meta) });
    if (!wrote.ok) throw new Error(`bucket: write metadata of ${key}: HTTP ${wrote.status}`);
    return Bucket.object(meta);
  }

  async delete(keys) {
    for (const key of Array.isArray(keys) ? keys : [keys]) {
      for (const name of [`m-${hex(key)}`, `o-${hex(key)}`]) {
        const res = await this.file(name, { method: "DELETE" });
        if (!res.ok && res.status !== 404) throw new Error(`bucket: delete ${key}: HTTP ${res.status}`);
      }
    }
  }

  async list(options = {}) {
    const res = await this.file("");
    const entries = res.ok ? await res.json() : [];
    const prefix = options.prefix ? hex(options.prefix) : "";
    const after = options.cursor ? options.cursor : options.startAfter ? hex(options.startAfter) : "";
    const names = entries
      .filter((e) => e.type === "file" && e.name.startsWith("m-"))
      .map((e) => e.name.slice(2))
      .filter((h) => h.startsWith(prefix) && h > after)
      .sort();
    const limit = Math.min(Math.max(Number(options.limit) || 1000, 1), 1000);
    const page = names.slice(0, limit);
    const objects = [];
    for (const h of page) {
      const meta = await this.meta(unhex(h));
      if (meta) objects.push(Bucket.object(meta));
    }
    const truncated = names.length > limit;
    return { objects, truncated, cursor: truncated ? page.at(-1) : undefined, delimitedPrefixes: [] };
  }
}

export default function (env) {
  return new Bucket(env.dir);
}
