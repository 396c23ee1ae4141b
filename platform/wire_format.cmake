# The wire-format tests read the shared frame vectors and the documented
# example frames from the source tree.
if(TARGET trvk_pf_events_tests)
  target_compile_definitions(trvk_pf_events_tests PRIVATE
    TRVK_WIRE_VECTORS="${PROJECT_SOURCE_DIR}/tests/vectors/frames.txt"
    TRVK_WIRE_FORMAT_DOC="${PROJECT_SOURCE_DIR}/docs/wire-format.md")
endif()
