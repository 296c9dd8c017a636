// The front-panel photograph of the editor: a baseline JPEG of 1800 x 260
// pixels, one pixel per panel unit. Generated at build time from
// assets/panel.jpg (which tools/panelgen renders).
#pragma once

extern const unsigned char KEELPANEL_JPG[];
extern const unsigned int KEELPANEL_JPG_LEN;
