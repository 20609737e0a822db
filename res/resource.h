#pragma once

// Resource identifiers shared by the resource script and the program.
#define IDD_INSTALL_UPDATE 101
#define IDR_MAINFRAME 102
#define IDC_STATUS_TEXT 1000
#define IDC_PROGRESS 1001
