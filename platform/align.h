#pragma once
// Docking of controls, as the platform's Align property does it: the children of a host
// whose "Align" property is "alLeft" are laid out from the left edge in creation order,
// each at its own width and the full height of the host inside its "BorderWidth".

class QWidget;

// Lays out host's docked children now.
void AlignControls(QWidget *host);
// Keeps host's docked children laid out on every resize of host.
void InstallAlignment(QWidget *host);

// A control's position and size, one value at a time; a docked control's siblings are
// laid out again at once, so its size gives way to the docking where it must.
void SetControlLeft(QWidget *control, int left);
void SetControlTop(QWidget *control, int top);
void SetControlWidth(QWidget *control, int width);
void SetControlHeight(QWidget *control, int height);
