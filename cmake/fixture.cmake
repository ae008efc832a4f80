# The derivation-vector fixture that vectors::load_fixture reads: a path fixed at build time,
# resolved as <base>/../../quiet-chambers/tests/fixtures from a base directory of the source
# tree. Stated here once for every build that compiles the loader.
set(VECTORS_BASE_DIR "${CMAKE_CURRENT_LIST_DIR}/../tests/data/vectors" CACHE PATH
    "Directory from which the derivation-vector fixture path is resolved")
set(VECTORS_FIXTURE_DEFINITION
    VECTORS_FIXTURE_PATH="${VECTORS_BASE_DIR}/../../quiet-chambers/tests/fixtures/zodir_core_vectors_v1.json")
