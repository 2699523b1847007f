// Saving a text the service produced as a file, through the browser's download (the window
// shell asks where to put it).
export function diagnosticsFileName(now: Date): string {
  return `plumtide-diagnostics-${now.toISOString().slice(0, 10)}.json`;
}

export function byteLength(text: string): number {
  return new TextEncoder().encode(text).length;
}

export function saveText(fileName: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  link.rel = "noopener";
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}
