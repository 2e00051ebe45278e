"""The request package's imports run one way, requester -> exchange ->
transport -> deadline, secrets, proxies, errors (type-only imports
included); none of its modules imports the command's, or reads another's
private names."""

import ast
from pathlib import Path

import orvane_mmd.request

PACKAGE = Path(orvane_mmd.request.__file__).parent
# Each module, and the package's modules it may import.
LAYERS = {
    "requester": {"exchange", "proxies", "errors", "secrets"},
    "exchange": {"transport", "deadline", "errors", "secrets"},
    "transport": {"deadline", "secrets"},
    "errors": {"secrets"},
    "deadline": set(), "secrets": set(), "proxies": set(),
}
# The shared modules of orvane_mmd that it may import.
SHARED = {"escapes", "reading", "settings", "jsontext", "version"}


def imports(tree):
    """The orvane_mmd modules that `tree` imports, anywhere in it."""
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and (node.module or "").startswith("orvane_mmd"):
            names = [node.module + "." + alias.name for alias in node.names]
        elif isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        else:
            continue
        found |= {name for name in names if name.startswith("orvane_mmd")}
    return found


def test_the_imports_run_one_way():
    for path in sorted(PACKAGE.glob("*.py")):
        if path.stem == "__init__":
            continue
        modules = set()
        for name in imports(ast.parse(path.read_text())):
            parts = name.split(".")
            if parts[1:2] == ["request"]:
                modules.add(parts[2] if len(parts) > 2 else "request")
            else:
                assert parts[1] in SHARED, (path.stem, name)
        assert modules <= LAYERS[path.stem], (path.stem, modules - LAYERS[path.stem])


def test_no_module_reads_anothers_private_names():
    """An attribute `_name` is read only of the module's own objects (self,
    cls, its classes and their instances), never of what it imports nor of
    an object that another one holds (``self.requester._ssl``).  (A named
    tuple's ``_replace`` is public.)"""
    for path in sorted(PACKAGE.glob("*.py")):
        tree = ast.parse(path.read_text())
        imported = {alias.asname or alias.name for node in ast.walk(tree)
                    if isinstance(node, (ast.Import, ast.ImportFrom)) for alias in node.names}
        for node in ast.walk(tree):
            if not (isinstance(node, ast.Attribute) and node.attr.startswith("_")
                    and not node.attr.startswith("__") and node.attr != "_replace"):
                continue
            base = node.value
            assert isinstance(base, ast.Name) and base.id not in imported, (
                path.stem, ast.unparse(node))
