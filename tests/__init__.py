# The repository's folder of tests. Its Python part is the add-ons' shared test base, tests/addon;
# the add-ons' test scripts put the repository on sys.path and import it as tests.addon.
