# Record formats: included from orders/CMakeLists.txt.
add_library(zrv_records STATIC ${CMAKE_CURRENT_LIST_DIR}/records.cpp)
target_include_directories(zrv_records PUBLIC ${PROJECT_SOURCE_DIR})
