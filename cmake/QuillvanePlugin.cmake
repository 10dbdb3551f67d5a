# quillvane_add_plugin(<target> [OUTPUT_NAME <name>] <sources>...): a plugin shared object
# <name>.so ("plugin.so" by default, the file a plugin directory holds) linked with the SDK.
# Only the entry points of QV_PLUGIN are exported.
function(quillvane_add_plugin target)
  _quillvane_add_extension(${target} plugin ${ARGN})
endfunction()

# quillvane_add_module(<target> [OUTPUT_NAME <name>] <sources>...): a module shared object
# <name>.so ("module.so" by default, a name a module directory may hold) linked with the SDK.
# Only the entry points of QV_MODULE (and exported hook functions) are visible.
function(quillvane_add_module target)
  _quillvane_add_extension(${target} module ${ARGN})
endfunction()

function(_quillvane_add_extension target default_name)
  cmake_parse_arguments(A "" "OUTPUT_NAME" "" ${ARGN})
  if(NOT A_OUTPUT_NAME)
    set(A_OUTPUT_NAME ${default_name})
  endif()
  add_library(${target} MODULE ${A_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE Quillvane::quillvane_sdk)
  target_compile_features(${target} PRIVATE cxx_std_20)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${A_OUTPUT_NAME}
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
