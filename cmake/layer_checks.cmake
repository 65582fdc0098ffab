# The layering as tests: a one-line probe that includes a header is compiled with the include
# directories of a layer's library. A header of the layer itself or of one below compiles; a
# header of a layer above is not found.
function(parcelgate_layer_probe name library header outcome)
  set(probe ${CMAKE_BINARY_DIR}/layer_probes/${name}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  add_test(NAME Layers.${name}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only
            "-I$<JOIN:$<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>,;-I>" ${probe}
    COMMAND_EXPAND_LISTS)
  if(outcome STREQUAL "unseen")
    string(REPLACE "." "\\." pattern ${header})
    set_tests_properties(Layers.${name} PROPERTIES
      PASS_REGULAR_EXPRESSION "${pattern}.*(No such file|not found)")
  endif()
endfunction()

parcelgate_layer_probe(RequestSeesPlatform parcelgate_request platform/platform.h seen)
parcelgate_layer_probe(ApplicationSeesRequest parcelgate_application cgi/lifecycle.h seen)
parcelgate_layer_probe(RequestDoesNotSeeApplication parcelgate_request app/cgi_main.h unseen)
parcelgate_layer_probe(PlatformDoesNotSeeRequest parcelgate_platform cgi/text.h unseen)
parcelgate_layer_probe(PlatformDoesNotSeeApplication parcelgate_platform app/pages.h unseen)
