#!/usr/bin/env python3
"""Generates the C++ side of the extension world from the WIT (as JSON from `wasm-tools component wit --json`).

    generate_bindings.py WORLD_JSON OUT_DIR CALLER...

Emits, into OUT_DIR:
  world_types.hpp        one struct per record, one enum class per enum, their field/case tables, the
                         type descriptors and the function signature tables;
  world_tables.cpp       the descriptor and signature data, the export signatures among them;
  host_api.hpp           the abstract HostApi (one operation per host function) and the registration
                         table;
  host_table.cpp         the registrations, one thunk per host function;
  extension_api.hpp      the export numbering and the typed call wrappers of the functions the host
                         calls: those whose wrapper call_<name> a CALLER source names;
  recording_host_api.hpp a HostApi for the tests that records every call and answers each type's
                         empty value.
Only data and declarations are generated; the behaviour lives in hand-written templates. A file whose
text is unchanged is not written again, so that a caller's edit rebuilds nothing else.
"""
import json
import re
import sys
from pathlib import Path

PACKAGE = "orbin:extension@0.1.0"
HOST_INTERFACE = "host-api"
EXPORT_INTERFACE = "extension-api"

CPP_KEYWORDS = {"template", "class", "delete", "default", "new", "operator", "register", "union", "private",
                "public", "protected", "switch", "case", "this", "export", "char", "int", "long", "short", "auto",
                "enum", "struct", "namespace", "using", "typename", "virtual", "volatile", "const", "static"}

PRIMITIVES = {
    "bool": ("bool", "Bool"), "u8": ("std::uint8_t", "U8"), "s8": ("std::int8_t", "S8"),
    "u16": ("std::uint16_t", "U16"), "s16": ("std::int16_t", "S16"), "u32": ("std::uint32_t", "U32"),
    "s32": ("std::int32_t", "S32"), "u64": ("std::uint64_t", "U64"), "s64": ("std::int64_t", "S64"),
    "f32": ("float", "F32"), "f64": ("double", "F64"), "string": ("std::string", "String"),
}


def write_if_changed(path, lines):
    text = "\n".join(lines) + "\n"
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def pascal(name):
    return "".join(part.capitalize() for part in name.split("-"))


def snake(name):
    ident = name.replace("-", "_")
    return ident + "_" if ident in CPP_KEYWORDS else ident


class World:
    def __init__(self, doc):
        self.doc = doc
        self.types = doc["types"]
        self.interfaces = {i["name"]: i for i in doc["interfaces"]}

    def resolve(self, ref):
        """Follows `use` aliases to the defining type id (or a primitive name)."""
        while not isinstance(ref, str):
            kind = self.types[ref]["kind"]
            if isinstance(kind, dict) and "type" in kind:
                ref = kind["type"]
            else:
                return ref
        return ref

    def kind(self, ref):
        ref = self.resolve(ref)
        if isinstance(ref, str):
            return ref, None
        (name, body), = self.types[ref]["kind"].items()
        return name, body

    def named(self):
        """The records and enums of common-types, in declaration order."""
        owner = self.interfaces["common-types"]
        return [(name, ref) for name, ref in owner["types"].items()]

    def cpp_type(self, ref):
        ref = self.resolve(ref)
        if isinstance(ref, str):
            return PRIMITIVES[ref][0]
        t = self.types[ref]
        (kind, body), = t["kind"].items()
        if t["name"] is not None and kind in ("record", "enum"):
            return pascal(t["name"])
        if kind == "list":
            if self.resolve(body) == "u8":
                return "std::vector<std::uint8_t>"
            return f"std::vector<{self.cpp_type(body)}>"
        if kind == "option":
            return f"std::optional<{self.cpp_type(body)}>"
        if kind == "tuple":
            items = body["types"]
            if len(items) != 2:
                raise SystemExit(f"only pairs are supported as tuples, found {len(items)} elements")
            return f"std::pair<{self.cpp_type(items[0])}, {self.cpp_type(items[1])}>"
        if kind == "result":
            if self.resolve(body["err"]) != "string":
                raise SystemExit("results must carry a string error")
            ok = body["ok"]
            return "WitResult<void>" if ok is None else f"WitResult<{self.cpp_type(ok)}>"
        raise SystemExit(f"unsupported type kind {kind}")

    def desc_name(self, ref):
        ref = self.resolve(ref)
        if isinstance(ref, str):
            return f"kPrimitive{PRIMITIVES[ref][1]}"
        return f"kType{ref}"


def emit_types_header(world, out):
    lines = [
        "#pragma once",
        "// Generated from wit/orbin-extension.wit by src/wasm/gen/generate_bindings.py; do not edit.",
        "#include <array>",
        "#include <cstdint>",
        "#include <optional>",
        "#include <string>",
        "#include <string_view>",
        "#include <tuple>",
        "#include <utility>",
        "#include <vector>",
        "",
        '#include "wasm/wit_types.hpp"',
        "",
        "namespace orbin::wasm {",
        "",
    ]
    named = world.named()
    # Enums first: they depend on nothing.
    for name, ref in named:
        kind, body = world.kind(ref)
        if kind != "enum":
            continue
        cases = ", ".join(pascal(c["name"]) for c in body["cases"])
        lines.append(f"enum class {pascal(name)} : std::uint32_t {{ {cases} }};")
    lines.append("")
    # Records in an order where every member's type is complete before it is used.
    emitted = set()
    records = [(name, ref) for name, ref in named if world.kind(ref)[0] == "record"]

    def deps(ref, acc):
        ref = world.resolve(ref)
        if isinstance(ref, str):
            return
        t = world.types[ref]
        (kind, body), = t["kind"].items()
        if t["name"] is not None and kind == "record":
            acc.add(ref)
            return
        if kind in ("list", "option"):
            deps(body, acc)
        elif kind == "tuple":
            for item in body["types"]:
                deps(item, acc)

    pending = list(records)
    while pending:
        progressed = False
        for name, ref in list(pending):
            kind, body = world.kind(ref)
            needed = set()
            for field in body["fields"]:
                deps(field["type"], needed)
            if needed - emitted - {world.resolve(ref)}:
                continue
            lines.append(f"struct {pascal(name)} {{")
            for field in body["fields"]:
                lines.append(f"  {world.cpp_type(field['type'])} {snake(field['name'])}{{}};")
            lines.append("")
            lines.append(f"  bool operator==(const {pascal(name)}&) const = default;")
            lines.append("};")
            lines.append("")
            emitted.add(world.resolve(ref))
            pending.remove((name, ref))
            progressed = True
        if not progressed:
            raise SystemExit("records refer to each other in a cycle")

    # Field and case tables for the conversion templates, and the descriptors of each type.
    for name, ref in named:
        kind, body = world.kind(ref)
        cpp = pascal(name)
        if kind == "record":
            fields = ", ".join(f'WitField{{"{f["name"]}", &{cpp}::{snake(f["name"])}}}' for f in body["fields"])
            lines.append("template <>")
            lines.append(f"struct WitRecord<{cpp}> {{")
            lines.append(f'  static constexpr std::string_view name = "{name}";')
            lines.append(f"  static constexpr auto fields = std::make_tuple({fields});")
            lines.append("};")
        else:
            cases = ", ".join(f'"{c["name"]}"' for c in body["cases"])
            lines.append("template <>")
            lines.append(f"struct WitEnum<{cpp}> {{")
            lines.append(f'  static constexpr std::string_view name = "{name}";')
            lines.append(f"  static constexpr std::array<std::string_view, {len(body['cases'])}> cases = {{{cases}}};")
            lines.append("};")
    lines.append("")
    lines.append("// The descriptor of every named type of the world, for the type check.")
    for name, ref in named:
        lines.append(f"template <>")
        lines.append(f"const TypeDesc& type_desc<{pascal(name)}>();")
    lines.append("")
    lines.append("// Every named type of the world, in declaration order.")
    lines.append(f"using WorldTypes = std::tuple<{', '.join(pascal(name) for name, _ in named)}>;")
    lines.append("")
    lines.append("}  // namespace orbin::wasm")
    write_if_changed(out, lines)


def emit_tables(world, out):
    lines = [
        "// Generated from wit/orbin-extension.wit by src/wasm/gen/generate_bindings.py; do not edit.",
        '#include "wasm/world_types.hpp"',
        "",
        "namespace orbin::wasm {",
        "namespace {",
        "",
    ]
    for prim, (_, tag) in PRIMITIVES.items():
        lines.append(f"constexpr TypeDesc kPrimitive{tag}{{WitKind::{tag}, {{}}, {{}}, {{}}, {{}}}};")
    lines.append("")
    # Descriptors in id order: the JSON lists every type after the types it refers to.
    for ref, t in enumerate(world.types):
        (kind, body), = t["kind"].items()
        if kind == "type":
            continue
        name = f'"{t["name"]}"' if t["name"] else "{}"
        if kind == "record":
            fields = ", ".join(f'FieldDesc{{"{f["name"]}", &{world.desc_name(f["type"])}}}' for f in body["fields"])
            lines.append(f"constexpr FieldDesc kFields{ref}[] = {{{fields}}};")
            lines.append(f"constexpr TypeDesc kType{ref}{{WitKind::Record, {name}, kFields{ref}, {{}}, {{}}}};")
        elif kind == "enum":
            cases = ", ".join(f'"{c["name"]}"' for c in body["cases"])
            lines.append(f"constexpr std::string_view kCases{ref}[] = {{{cases}}};")
            lines.append(f"constexpr TypeDesc kType{ref}{{WitKind::Enum, {name}, {{}}, kCases{ref}, {{}}}};")
        elif kind in ("list", "option"):
            tag = "List" if kind == "list" else "Option"
            lines.append(f"constexpr const TypeDesc* kItems{ref}[] = {{&{world.desc_name(body)}}};")
            lines.append(f"constexpr TypeDesc kType{ref}{{WitKind::{tag}, {{}}, {{}}, {{}}, kItems{ref}}};")
        elif kind == "tuple":
            items = ", ".join(f"&{world.desc_name(i)}" for i in body["types"])
            lines.append(f"constexpr const TypeDesc* kItems{ref}[] = {{{items}}};")
            lines.append(f"constexpr TypeDesc kType{ref}{{WitKind::Tuple, {{}}, {{}}, {{}}, kItems{ref}}};")
        elif kind == "result":
            ok = "nullptr" if body["ok"] is None else f"&{world.desc_name(body['ok'])}"
            err = "nullptr" if body["err"] is None else f"&{world.desc_name(body['err'])}"
            lines.append(f"constexpr const TypeDesc* kItems{ref}[] = {{{ok}, {err}}};")
            lines.append(f"constexpr TypeDesc kType{ref}{{WitKind::Result, {{}}, {{}}, {{}}, kItems{ref}}};")
        else:
            raise SystemExit(f"unsupported type kind {kind}")
    lines.append("")

    def signatures(interface, prefix):
        funcs = list(world.interfaces[interface]["functions"].values())
        for i, f in enumerate(funcs):
            params = ", ".join(f'ParamDesc{{"{p["name"]}", &{world.desc_name(p["type"])}}}' for p in f["params"])
            if f["params"]:
                lines.append(f"constexpr ParamDesc k{prefix}Params{i}[] = {{{params}}};")
        lines.append(f"constexpr FuncDesc k{prefix}Funcs[] = {{")
        for i, f in enumerate(funcs):
            params = f"k{prefix}Params{i}" if f["params"] else "{}"
            result = f"&{world.desc_name(f['result'])}" if f.get("result") is not None else "nullptr"
            lines.append(f'    {{"{f["name"]}", {params}, {result}}},')
        lines.append("};")
        return funcs

    host = signatures(HOST_INTERFACE, "Host")
    exports = signatures(EXPORT_INTERFACE, "Export")
    lines.append("")
    lines.append("}  // namespace")
    lines.append("")
    for name, ref in world.named():
        lines.append("template <>")
        lines.append(f"const TypeDesc& type_desc<{pascal(name)}>() {{ return {world.desc_name(ref)}; }}")
    lines.append("")
    lines.append(f'const std::string_view kPackage = "{PACKAGE}";')
    lines.append(f'const std::string_view kCommonTypesInstance = "orbin:extension/common-types@0.1.0";')
    lines.append(f'const std::string_view kHostApiInstance = "orbin:extension/{HOST_INTERFACE}@0.1.0";')
    lines.append(f'const std::string_view kExtensionApiInstance = "orbin:extension/{EXPORT_INTERFACE}@0.1.0";')
    lines.append("const std::span<const FuncDesc, kHostFunctionCount> kHostFunctions{kHostFuncs};")
    lines.append("const std::span<const FuncDesc, kExportFunctionCount> kExportFunctions{kExportFuncs};")
    lines.append("")
    lines.append("}  // namespace orbin::wasm")
    write_if_changed(out, lines)
    return host, exports


def signature(world, f, with_names=True):
    params = ", ".join(f"{world.cpp_type(p['type'])}{' ' + snake(p['name']) if with_names else ''}" for p in f["params"])
    result = "void" if f.get("result") is None else world.cpp_type(f["result"])
    return result, params


def emit_host(world, host, out_header, out_table):
    lines = [
        "#pragma once",
        "// Generated from wit/orbin-extension.wit by src/wasm/gen/generate_bindings.py; do not edit.",
        '#include "wasm/world_types.hpp"',
        "",
        "namespace orbin::wasm {",
        "",
        "// The host side of orbin:extension/host-api: one operation per imported function, in",
        "// registration order. Each operation owns its arguments.",
        "class HostApi {",
        " public:",
        "  virtual ~HostApi() = default;",
        "",
    ]
    for f in host:
        result, params = signature(world, f)
        lines.append(f"  virtual {result} {snake(f['name'])}({params}) = 0;")
    lines += [
        "",
        "  // Called once a call into the extension has trapped (its own trap or the execution",
        "  // bound's interrupt): the instance cannot be entered again, so what the host holds for",
        "  // it outside the process may go.",
        "  virtual void instance_trapped() {}",
        "",
        "  // What the extension's linear memories hold now; its store's limiter keeps it current.",
        "  std::uint64_t guest_memory_bytes = 0;",
        "};",
        "",
        "",
        "}  // namespace orbin::wasm",
    ]
    write_if_changed(out_header, lines)

    lines = [
        "// Generated from wit/orbin-extension.wit by src/wasm/gen/generate_bindings.py; do not edit.",
        '#include "wasm/host_binding.hpp"',
        "",
        "namespace orbin::wasm {",
        "",
        f"const std::array<HostRegistration, {len(host)}> kHostRegistrations = {{{{",
    ]
    for i, f in enumerate(host):
        lines.append(f'    {{&HostThunk<&HostApi::{snake(f["name"])}>::define, &kHostFunctions[{i}]}},')
    lines += ["}};", "", "}  // namespace orbin::wasm"]
    write_if_changed(out_table, lines)


def emit_recording_fake(world, host, out_header):
    """A HostApi for tests: records every call with its arguments and answers each type's empty value."""
    lines = [
        "#pragma once",
        "// Generated from wit/orbin-extension.wit by src/wasm/gen/generate_bindings.py; do not edit.",
        "#include <string>",
        "#include <vector>",
        "",
        '#include "wasm/host_api.hpp"',
        '#include "wasm/describe.hpp"',
        "",
        "namespace orbin::wasm {",
        "",
        "class RecordingHostApi : public HostApi {",
        " public:",
        "  // One line per call: the function's name and its arguments, described.",
        "  std::vector<std::string> calls;",
        "",
    ]
    for f in host:
        result, params = signature(world, f)
        args = " + \", \" + ".join(f"describe({snake(p['name'])})" for p in f["params"])
        record = f'calls.push_back(std::string("{f["name"]}(") + {args} + ")");' if f["params"] else \
            f'calls.push_back("{f["name"]}()");'
        ret = "" if result == "void" else f" return {result}{{}};"
        lines.append(f"  {result} {snake(f['name'])}({params}) override {{ {record}{ret} }}")
    lines += ["};", "", "}  // namespace orbin::wasm"]
    write_if_changed(out_header, lines)


def called_exports(exports, callers):
    """The exports whose wrapper one of the caller sources names."""
    named = set()
    for caller in callers:
        named.update(re.findall(r"\bcall_([a-z0-9_]+)\s*\(", Path(caller).read_text()))
    return {f["name"] for f in exports if snake(f["name"]) in named}


def emit_exports(world, exports, called, out_header):
    lines = [
        "#pragma once",
        "// Generated from wit/orbin-extension.wit by src/wasm/gen/generate_bindings.py; do not edit.",
        '#include "wasm/extension_call.hpp"',
        "",
        "namespace orbin::wasm {",
        "",
        "// The position of each export in declaration order.",
        "enum class Export : std::size_t {",
    ]
    for f in exports:
        lines.append(f"  {pascal(f['name'])},")
    lines += ["};", "", "// The typed call of every export the host uses."]
    for f in exports:
        if f["name"] not in called:
            continue
        result, params = signature(world, f)
        args = ", ".join(snake(p["name"]) for p in f["params"])
        sep = ", " if params else ""
        lines.append(f"inline CallResult<{result}> call_{snake(f['name'])}(const ExtensionBindings& bindings, "
                     f"wasmtime_context_t* context{sep}{params}) {{")
        lines.append(f"  return call<{result}>(bindings, Export::{pascal(f['name'])}, context{', ' if args else ''}{args});")
        lines.append("}")
    lines += ["", "}  // namespace orbin::wasm"]
    write_if_changed(out_header, lines)


def emit_counts(world, out_header):
    host = world.interfaces[HOST_INTERFACE]["functions"]
    exports = world.interfaces[EXPORT_INTERFACE]["functions"]
    lines = [
        "#pragma once",
        "// Generated from wit/orbin-extension.wit by src/wasm/gen/generate_bindings.py; do not edit.",
        "#include <cstddef>",
        "",
        "namespace orbin::wasm {",
        "",
        "// How many functions an extension may import, and how many every extension exports.",
        f"inline constexpr std::size_t kHostFunctionCount = {len(host)};",
        f"inline constexpr std::size_t kExportFunctionCount = {len(exports)};",
        "",
        "}  // namespace orbin::wasm",
    ]
    write_if_changed(out_header, lines)


def main():
    doc = json.loads(Path(sys.argv[1]).read_text())
    out = Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    world = World(doc)
    emit_counts(world, out / "world_counts.hpp")
    emit_types_header(world, out / "world_types.hpp")
    host, exports = emit_tables(world, out / "world_tables.cpp")
    emit_host(world, host, out / "host_api.hpp", out / "host_table.cpp")
    emit_exports(world, exports, called_exports(exports, sys.argv[3:]), out / "extension_api.hpp")
    emit_recording_fake(world, host, out / "recording_host_api.hpp")


if __name__ == "__main__":
    main()
