add_executable(vksweep ${CMAKE_CURRENT_LIST_DIR}/vksweep.cpp)
target_link_libraries(vksweep PRIVATE vkr)
install(TARGETS vksweep DESTINATION bin)
