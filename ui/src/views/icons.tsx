// Inline icons, stroked in the current text colour and hidden from assistive technology.
import type { ReactNode, SVGProps } from "react";

type IconProps = Omit<SVGProps<SVGSVGElement>, "viewBox"> & { size?: number };

const kStroke = {
  fill: "none",
  stroke: "currentColor",
} as const;

function makeIcon(
  viewBox: number,
  defaultSize: number,
  paint: SVGProps<SVGSVGElement>,
  drawing: ReactNode,
) {
  return function Icon({ size = defaultSize, ...rest }: IconProps) {
    return (
      <svg
        width={size}
        height={size}
        viewBox={`0 0 ${viewBox} ${viewBox}`}
        aria-hidden="true"
        focusable="false"
        {...paint}
        {...rest}
      >
        {drawing}
      </svg>
    );
  };
}

const round = { strokeLinecap: "round", strokeLinejoin: "round" } as const;

export const MicrophoneIcon = makeIcon(
  24,
  17,
  { ...kStroke, strokeWidth: 1.8, ...round },
  <>
    <rect x="9" y="3.5" width="6" height="11" rx="3" />
    <path d="M6.5 12a5.5 5.5 0 0 0 11 0M12 17.5V21M9.5 21h5M2.5 12h2l1-2 1.5 4 1-2M18.5 12h3" />
  </>,
);

export const WaveformIcon = makeIcon(
  14,
  16,
  { ...kStroke, strokeWidth: 1.6, strokeLinecap: "round" },
  <path d="M2.5 6v2M5 3.5v7M7 1.5v11M9 3.5v7M11.5 6v2" />,
);

export const GearIcon = makeIcon(
  24,
  16,
  { ...kStroke, strokeWidth: 1.6, ...round },
  <>
    <path d="M9.81 4.83L9.92 2.22L14.08 2.22L14.19 4.83L15.52 5.38L17.45 3.61L20.39 6.55L18.62 8.48L19.17 9.81L21.78 9.92L21.78 14.08L19.17 14.19L18.62 15.52L20.39 17.45L17.45 20.39L15.52 18.62L14.19 19.17L14.08 21.78L9.92 21.78L9.81 19.17L8.48 18.62L6.55 20.39L3.61 17.45L5.38 15.52L4.83 14.19L2.22 14.08L2.22 9.92L4.83 9.81L5.38 8.48L3.61 6.55L6.55 3.61L8.48 5.38Z" />
    <circle cx="12" cy="12" r="3.2" />
  </>,
);

export const MoreIcon = makeIcon(
  16,
  16,
  { fill: "currentColor", stroke: "none" },
  <>
    <circle cx="3.5" cy="8" r="1.3" />
    <circle cx="8" cy="8" r="1.3" />
    <circle cx="12.5" cy="8" r="1.3" />
  </>,
);

export const SpeakerIcon = makeIcon(
  16,
  16,
  { ...kStroke, strokeWidth: 1.4, ...round },
  <path d="M2.5 6.5v3h2.2L8 12.5v-9L4.7 6.5H2.5zM11 5.6c1.5 1.4 1.5 3.4 0 4.8M13 3.6c2.6 2.4 2.6 6.4 0 8.8" />,
);

export const InfoIcon = makeIcon(
  16,
  16,
  { ...kStroke, strokeWidth: 1.4, ...round },
  <>
    <circle cx="8" cy="8" r="6.2" />
    <path d="M8 7.2v4M8 4.9v.1" />
  </>,
);

export const CloseIcon = makeIcon(
  12,
  11,
  { ...kStroke, strokeWidth: 1.5, strokeLinecap: "round" },
  <path d="M3 3l6 6M9 3l-6 6" />,
);

export const MinimizeIcon = makeIcon(
  16,
  14,
  { ...kStroke, strokeWidth: 1.2 },
  <path d="M3 8h10" />,
);

export const MaximizeIcon = makeIcon(
  16,
  14,
  { ...kStroke, strokeWidth: 1.2 },
  <rect x="3.5" y="3.5" width="9" height="9" rx="0.5" />,
);

export const RestoreIcon = makeIcon(
  16,
  14,
  { ...kStroke, strokeWidth: 1.2 },
  <>
    <path d="M5.5 5.5v-2h7v7h-2" />
    <rect x="3.5" y="5.5" width="7" height="7" rx="0.5" />
  </>,
);

export const BackIcon = makeIcon(
  16,
  15,
  { ...kStroke, strokeWidth: 1.5, ...round },
  <path d="M10.5 3.5L6 8l4.5 4.5M6.5 8H14" />,
);
