// What the page knows of a document by its path alone: its file URI (and the path back), its
// name and its language. Below the editor, the extension client and the workbench, which all
// name documents this way.

export const sep = "/";
export const baseName = (path) => path.split(sep).pop();

export function fileUri(path) {
  return "file://" + path.split("/").map(encodeURIComponent).join("/");
}

// The path of a file URI, or null for any other URI.
export function pathOfUri(uri) {
  if (typeof uri !== "string" || !uri.startsWith("file://")) return null;
  try {
    return decodeURIComponent(new URL(uri).pathname);
  } catch (e) {
    return null;
  }
}

const languages = {
  c: "c", h: "c", cc: "cpp", cpp: "cpp", cxx: "cpp", hpp: "cpp", cs: "csharp", css: "css", go: "go",
  html: "html", java: "java", js: "javascript", mjs: "javascript", cjs: "javascript", json: "json",
  jsx: "javascriptreact", md: "markdown", py: "python", rb: "ruby", rs: "rust", sh: "shellscript",
  toml: "toml", toy: "toy", ts: "typescript", tsx: "typescriptreact", txt: "plaintext", wit: "wit", xml: "xml",
  yaml: "yaml", yml: "yaml",
};

export function languageOf(path) {
  const name = path.split("/").pop();
  const dot = name.lastIndexOf(".");
  return (dot > 0 && languages[name.slice(dot + 1).toLowerCase()]) || "plaintext";
}
