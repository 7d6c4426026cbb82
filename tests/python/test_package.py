"""The package as users meet it: the stubs agree with the module, the examples in the
docstrings run, every public name is documented, and the version is the project's."""
import ast
import doctest
import importlib.util
import inspect
import pathlib
import re

import talverno
from conftest import ROOT

STUBS = pathlib.Path(talverno.__file__).with_name("__init__.pyi")


def stub_signatures():
    """name -> (parameter names, default values) from the stubs, first overload of each."""
    tree = ast.parse(STUBS.read_text())
    found = {}

    def signature(fn):
        args = fn.args
        names = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]
        defaults = [ast.literal_eval(d) for d in args.defaults + args.kw_defaults if d]
        return names, defaults

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found.setdefault(node.name, signature(node))
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not any(
                        isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                    found.setdefault(f"{node.name}.{item.name}", signature(item))
                elif isinstance(item, ast.FunctionDef):
                    found.setdefault(f"{node.name}.{item.name}", "property")
        elif isinstance(node, ast.AnnAssign):
            found[node.target.id] = "attribute"
    return found


def runtime_signature(obj):
    params = inspect.signature(obj).parameters.values()
    return ([p.name for p in params],
            [p.default for p in params if p.default is not inspect.Parameter.empty])


def test_stubs_match_the_module():
    stubs = stub_signatures()
    assert {name.split(".")[0] for name in stubs} == set(talverno.__all__)
    for name, stub in stubs.items():
        if stub in ("attribute", "property"):
            continue
        obj = talverno
        for part in name.split("."):
            obj = getattr(obj, part)
        assert runtime_signature(obj) == stub, name
    for cls in (talverno.Stream, talverno.Degrade):
        properties = {n.split(".")[1] for n, v in stubs.items()
                      if v == "property" and n.startswith(cls.__name__ + ".")}
        actual = {n for n, v in vars(cls).items() if isinstance(v, property)}
        assert properties == actual, cls
    assert (STUBS.parent / "py.typed").is_file()


def test_everything_public_is_documented():
    for name in talverno.__all__:
        if name in ("__version__", "MAX_THREADS"):
            continue  # constants
        obj = getattr(talverno, name)
        assert obj.__module__ == "talverno", name
        assert len(inspect.getdoc(obj) or "") > 300, f"{name} has no real docstring"
    for name in ("process", "q", "mode", "seed", "channels"):
        assert inspect.getdoc(getattr(talverno.Stream, name)), f"Stream.{name}"
    text = inspect.getdoc(talverno.degrade)
    for needed in ("(channels, frames)", "int16", "float32", "float64", "TypeError",
                   "ValueError", "channel_seed(seed, c)", "single precision", "resample=True", "sample_rate",
                   "interpreter lock"):
        assert needed in text, needed


def test_docstring_examples_run():
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    tests = [t for t in finder.find(talverno) if t.examples]
    assert tests, "no examples found"
    for test in tests:
        runner.run(test)
    assert runner.failures == 0


def test_version_is_the_project_version():
    project = re.search(r"project\(talverno VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text())
    assert talverno.__version__ == project.group(1)


def test_module_does_not_need_the_shared_library():
    module = importlib.util.find_spec("talverno._talverno").origin
    needed = re.findall(rb"libtalverno[^\x00]*", pathlib.Path(module).read_bytes())
    assert needed == []
