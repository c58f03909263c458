# HealthCheck round trips over loopback, and the service's CPU share under
# the client's 100 ms health poll.
add_executable(bench_service_health ${CMAKE_CURRENT_LIST_DIR}/service_health_bench.cpp)
target_include_directories(bench_service_health PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(bench_service_health PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(bench_service_health PRIVATE velmora_grpcserver)
add_dependencies(bench_service_health velmora)
target_compile_definitions(bench_service_health PRIVATE
  VELMORA_BIN="$<TARGET_FILE:velmora>"
  VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
