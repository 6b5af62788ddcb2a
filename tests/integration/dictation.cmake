# The dictation service and flow against stand-in speech servers on 127.0.0.1 (libsoup servers
# in the test process, ephemeral ports).
if(TARGET kovra_dictation)
  add_executable(kovra_dictation_integration_tests
    ${CMAKE_CURRENT_LIST_DIR}/dictation/DictationServiceTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dictation/StandInServer.cpp)
  target_link_libraries(kovra_dictation_integration_tests PRIVATE kovra_dictation PkgConfig::SOUP PkgConfig::GLIB
                        GTest::gtest GTest::gtest_main GTest::gmock)
  kovra_warnings(kovra_dictation_integration_tests)
  gtest_discover_tests(kovra_dictation_integration_tests TEST_PREFIX "integration.dictation." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS integration TIMEOUT 60)
endif()
