# Screen capture: grab, conversion and scaling costs per frame (X parts need a display).
if(TARGET kovra_media_capture)
  add_executable(kovra_capture_bench ${CMAKE_CURRENT_LIST_DIR}/CaptureBench.cpp)
  target_include_directories(kovra_capture_bench SYSTEM PRIVATE ${KOVRA_YUV_INCLUDE})
  target_link_libraries(kovra_capture_bench PRIVATE kovra_media_capture PkgConfig::KOVRA_X11_CAPTURE ${KOVRA_YUV_LIBRARY}
                        benchmark::benchmark benchmark::benchmark_main)
  kovra_warnings(kovra_capture_bench)
endif()
