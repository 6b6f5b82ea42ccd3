"""Where the native library lives and how its modules are loaded from it."""

import importlib.machinery
import importlib.util
import os
import sys

LIBRARY_NAME = "libkestrivan.so"


def library_path() -> str:
    """Absolute path of the one native library, installed beside this package's files."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)


def load_module(name: str):
    """Load the extension module ``name`` from the native library.

    Every module comes from the same file as the preloaded copy, so the dynamic loader hands
    back the already-loaded library and all modules share its globals.
    """
    existing = sys.modules.get(name)
    if existing is not None:
        return existing
    path = library_path()
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    if spec is None:
        raise ImportError(f"cannot load {name} from {path}")
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    sys.modules[name] = module
    return module
