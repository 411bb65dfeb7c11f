// The TOML reader the page reads extension manifests with.
export { parse } from "smol-toml";
