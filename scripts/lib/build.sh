# shellcheck shell=bash
# Sourced by the stages that need the native build, from the root of the repository:
# ensure_build builds build/ (Release, Ninja) unless it is there already; "ensure_build parcelgate"
# asks for the program alone, "ensure_build all" for everything, the tests included.
ensure_build() {
  local made=build/parcelgate_tests target=()
  if [[ $1 == parcelgate ]]; then
    made=build/parcelgate
    target=(--target parcelgate)
  fi
  [ -x "$made" ] && return 0
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build "${target[@]}"
}
