# Resources of the Windows programs: version information and the
# application manifest, written as .rc files at configure time and compiled
# with windres.

# kestra_version_resource(TARGET "A.B.C.D" FILE_NAME): a VERSIONINFO
# resource whose file version is the text (what platform::dynlib reads).
function(kestra_version_resource target version file_name)
  string(REPLACE "." "," version_commas "${version}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  file(WRITE ${rc} "#include <winver.h>
1 VERSIONINFO
FILEVERSION ${version_commas}
PRODUCTVERSION ${version_commas}
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_DLL
BEGIN
  BLOCK \"StringFileInfo\"
  BEGIN
    BLOCK \"080404b0\"
    BEGIN
      VALUE \"FileVersion\", \"${version}\\0\"
      VALUE \"OriginalFilename\", \"${file_name}\\0\"
    END
  END
  BLOCK \"VarFileInfo\"
  BEGIN
    VALUE \"Translation\", 0x0804, 1200
  END
END
")
  target_sources(${target} PRIVATE ${rc})
endfunction()

# kestra_manifest_resource(TARGET): the application manifest: run as the
# invoker (no elevation prompt), common controls 6 (themed controls), aware
# of the monitor's DPI, and the systems it was tested on.
function(kestra_manifest_resource target)
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  file(WRITE ${manifest} [=[<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security>
      <requestedPrivileges>
        <requestedExecutionLevel level="asInvoker" uiAccess="false"/>
      </requestedPrivileges>
    </security>
  </trustInfo>
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0"
        processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>
    </dependentAssembly>
  </dependency>
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>
      <dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>
    </windowsSettings>
  </application>
  <compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">
    <application>
      <supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>
      <supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>
      <supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>
      <supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>
    </application>
  </compatibility>
</assembly>
]=])
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_manifest.rc)
  file(WRITE ${rc} "1 24 \"${manifest}\"\n")
  target_sources(${target} PRIVATE ${rc})
endfunction()
