# The two folders a user copies beside the 32-bit host: the module, its runtime and snaphost
# are the same 32-bit files in both; Snapshot.exe is x86-64 for 64-bit Windows and i686 for
# 32-bit Windows (which cannot start a 64-bit image).
set(QUORVANE_LAYOUT_X64 ${CMAKE_BINARY_DIR}/layout-x64)
set(QUORVANE_LAYOUT_X86 ${CMAKE_BINARY_DIR}/layout-x86)

function(quorvane_layout dir snapshot snapshot_target)
  set(files $<TARGET_FILE:Quorvane> $<TARGET_FILE:VNLuaRuntime> $<TARGET_FILE:snaphost>
            ${snapshot})
  get_filename_component(name ${dir} NAME)
  add_custom_command(
    OUTPUT ${dir}/Quorvane.dll ${dir}/VNLuaRuntime.dll ${dir}/snaphost.exe ${dir}/Snapshot.exe
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${files} ${dir}
    DEPENDS Quorvane VNLuaRuntime snaphost ${snapshot_target} ${snapshot}
    COMMENT "Copying the files of ${name}")
  add_custom_target(${name} ALL DEPENDS ${dir}/Snapshot.exe)
endfunction()
quorvane_layout(${QUORVANE_LAYOUT_X64} ${QUORVANE_X86_64_BUILD}/bin/Snapshot.exe snapshot_x86_64)
quorvane_layout(${QUORVANE_LAYOUT_X86} $<TARGET_FILE:Snapshot> Snapshot)
