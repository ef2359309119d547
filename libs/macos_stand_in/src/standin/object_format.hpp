// Names the object file format gives to what a program carries in its own sections.
#pragma once

// The section attribute's argument for data placed in segment `segment`, section `section`:
// Mach-O names the segment and the section within it ("segment,section"); ELF has sections
// only, so there the data goes into a section named after the segment.
#if defined(__APPLE__)
#define STANDIN_SEGMENT_SECTION(segment, section) segment "," section
#else
#define STANDIN_SEGMENT_SECTION(segment, section) segment
#endif
