//! Copies the C API headers (with the `conf.h` configured for the enabled features) to the folder
//! named by ORBIN_WASMTIME_INCLUDE_OUT, with this crate's own header beside them, so the C++
//! build finds them at a fixed place.
use std::path::Path;
use std::{env, fs, io};

fn copy_tree(from: &Path, to: &Path) -> io::Result<()> {
    fs::create_dir_all(to)?;
    for entry in fs::read_dir(from)? {
        let entry = entry?;
        let target = to.join(entry.file_name());
        if entry.file_type()?.is_dir() {
            copy_tree(&entry.path(), &target)?;
        } else {
            fs::copy(entry.path(), &target)?;
        }
    }
    Ok(())
}

fn main() {
    // The setup script passes a fresh ORBIN_WASMTIME_BUILD_ID so that the copy is redone each time.
    println!("cargo:rerun-if-env-changed=ORBIN_WASMTIME_BUILD_ID");
    println!("cargo:rerun-if-env-changed=ORBIN_WASMTIME_INCLUDE_OUT");
    println!("cargo:rerun-if-env-changed=DEP_WASMTIME_C_API_INCLUDE");
    println!("cargo:rerun-if-changed=include/orbin_capi.h");
    let Ok(out) = env::var("ORBIN_WASMTIME_INCLUDE_OUT") else { return };
    let include = env::var("DEP_WASMTIME_C_API_INCLUDE").expect("wasmtime-c-api-impl exports its include folder");
    let out = Path::new(&out);
    if out.exists() {
        fs::remove_dir_all(out).expect("clear the old headers");
    }
    copy_tree(Path::new(&include), out).expect("copy the wasmtime headers");
    fs::copy("include/orbin_capi.h", out.join("orbin_capi.h")).expect("copy the crate's header");
}
