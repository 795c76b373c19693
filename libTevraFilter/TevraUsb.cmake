# The USB ids of Tevra filter wheels, shared by the driver library and the wheel simulator.
# The vendor id is a placeholder until the maker's id is known; set it when configuring:
# -DTEVRA_USB_VENDOR_ID=0x....
set(TEVRA_USB_VENDOR_ID "0xF1E7" CACHE STRING "USB vendor id of Tevra filter wheels")
