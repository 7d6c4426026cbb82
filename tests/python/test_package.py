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
    """name -> a list of (positional names, keyword-only names, {name: default}), one per
    overload; "attribute" or "property" for those."""
    tree = ast.parse(STUBS.read_text())
    found = {}

    def signature(fn):
        args = fn.args
        positional = args.posonlyargs + args.args
        defaults = dict(zip([a.arg for a in positional][len(positional) - len(args.defaults):],
                            map(ast.literal_eval, args.defaults)))
        defaults.update({a.arg: ast.literal_eval(d)
                         for a, d in zip(args.kwonlyargs, args.kw_defaults) if d is not None})
        return [a.arg for a in positional], [a.arg for a in args.kwonlyargs], defaults

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found.setdefault(node.name, []).append(signature(node))
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not any(
                        isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                    found.setdefault(f"{node.name}.{item.name}", []).append(signature(item))
                elif isinstance(item, ast.FunctionDef):
                    found.setdefault(f"{node.name}.{item.name}", "property")
        elif isinstance(node, ast.AnnAssign):
            found[node.target.id] = "attribute"
    return found


def test_stubs_match_the_module():
    # Every overload takes the module's parameters: positional ones in the module's order,
    # defaults the module's; together the overloads name every parameter.
    stubs = {name: s for name, s in stub_signatures().items()
             if not name.startswith("_") or name.startswith("__")}  # the stubs' own types
    assert {name.split(".")[0] for name in stubs} == set(talverno.__all__)
    for name, overloads in stubs.items():
        if overloads in ("attribute", "property"):
            continue
        obj = talverno
        for part in name.split("."):
            obj = getattr(obj, part)
        params = inspect.signature(obj).parameters
        names = list(params)
        named = set()
        for positional, keyword, defaults in overloads:
            assert positional == names[:len(positional)], name
            assert set(keyword) <= set(names), name
            for n, d in defaults.items():
                assert params[n].default == d, (name, n)
            named |= set(positional) | set(keyword)
        assert named == set(names), (name, set(names) - named)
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
