add_executable(vkmeter ${CMAKE_CURRENT_LIST_DIR}/vkmeter.cpp)
target_link_libraries(vkmeter PRIVATE vkr OpenSSL::SSL OpenSSL::Crypto)
install(TARGETS vkmeter DESTINATION bin)
