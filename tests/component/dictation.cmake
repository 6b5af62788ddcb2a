# Dictation: the request bytes and reply reading (unit, no HTTP), and the session's dictation
# flow over a fake service on the manual queue (component).
if(TARGET kovra_dictation)
  add_executable(kovra_dictation_unit_tests ${CMAKE_CURRENT_LIST_DIR}/../unit/dictation/DictationRequestsTest.cpp)
  target_link_libraries(kovra_dictation_unit_tests PRIVATE kovra_dictation GTest::gtest GTest::gtest_main GTest::gmock)
  kovra_warnings(kovra_dictation_unit_tests)
  gtest_discover_tests(kovra_dictation_unit_tests TEST_PREFIX "unit.dictation." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS unit)

  add_executable(kovra_dictation_component_tests ${CMAKE_CURRENT_LIST_DIR}/dictation/DictationFlowTest.cpp)
  target_link_libraries(kovra_dictation_component_tests PRIVATE kovra_dictation GTest::gtest GTest::gtest_main GTest::gmock)
  kovra_warnings(kovra_dictation_component_tests)
  gtest_discover_tests(kovra_dictation_component_tests TEST_PREFIX "component.dictation." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS component)
endif()
