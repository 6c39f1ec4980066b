"""The test base both add-ons share (SoftCenter's in softcenter/tests, plain Merlin's in
merlin/tests): waiting, processes, the development ledger, the router's BusyBox applets on PATH,
the agent's wrapper, the router's shell, the package build, the stand-in agent (stubs/) and the
static reading of the scripts (shell_check). Each add-on's harness keeps only its platform's parts.

The one import root of the add-ons' tests is the repository: a test script starts with

    sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

and imports tests.addon.base, softcenter.tests.harness or merlin.tests.harness by name."""
