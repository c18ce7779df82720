// Installing the entry points in-process. Kept apart from the entry points themselves: it needs
// vx::TableLibraryLoader of the program's library, which the shared driver libraries do without.
#include "sim/DriverEntryPoints.h"
#include "sim/VirtualBus.h"
#include "usb/Drivers.h"
#include "usb/LibraryLoader.h"

namespace vxsim {

void VirtualBus::InstallInto(vx::TableLibraryLoader& loader, std::optional<Backend> only) {
  if (!only || *only == Backend::Ftdi) {
    const std::string lib = vx::kFtdiLibraryName;
    loader.AddFunction(lib, "FT_Close", &ftdi::Close);
    loader.AddFunction(lib, "FT_ResetDevice", &ftdi::ResetDevice);
    loader.AddFunction(lib, "FT_Read", &ftdi::Read);
    loader.AddFunction(lib, "FT_Write", &ftdi::Write);
    loader.AddFunction(lib, "FT_SetTimeouts", &ftdi::SetTimeouts);
    loader.AddFunction(lib, "FT_GetStatus", &ftdi::GetStatus);
    loader.AddFunction(lib, "FT_CreateDeviceInfoList", &ftdi::CreateDeviceInfoList);
    loader.AddFunction(lib, "FT_GetDeviceInfoList", &ftdi::GetDeviceInfoList);
    loader.AddFunction(lib, "FT_OpenEx", &ftdi::OpenEx);
    loader.AddFunction(lib, "FT_SetLatencyTimer", &ftdi::SetLatencyTimer);
  }
  if (!only || *only == Backend::Vendor) {
    const std::string lib = vx::kVendorLibraryName;
    loader.AddFunction(lib, "VX_GetListDevices", &vendor::GetListDevices);
    loader.AddFunction(lib, "VX_OpenDevice", &vendor::OpenDevice);
    loader.AddFunction(lib, "VX_CloseDevice", &vendor::CloseDevice);
    loader.AddFunction(lib, "VX_ReadNotTimeOut", &vendor::ReadNotTimeOut);
    loader.AddFunction(lib, "VX_Write", &vendor::Write);
    loader.AddFunction(lib, "VX_Purge", &vendor::Purge);
    loader.AddFunction(lib, "VX_SetTimeouts", &vendor::SetTimeouts);
  }
}

}  // namespace vxsim
